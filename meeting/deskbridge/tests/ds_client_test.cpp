// The client program against the host program: what it does when there is
// no service, when its Send cannot be set, and what a killed client leaves
// behind. (What a round trip costs beside the program's start is measured by
// scripts/bench_ds_client.sh.)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "meeting/deskbridge/tests/ds_run.h"
#include "platform/socket_handover.h"
#include "tests/support/named_object_hooks.h"

namespace {

class DsClientRun : public DeskbridgeRun {};

TEST_F(DsClientRun, WithNoServiceItEndsAtOnceWithItsNoServiceStatus) {
  for (bool host_was_killed : {false, true}) {
    SCOPED_TRACE(host_was_killed ? "a killed host left its objects' names" : "no host ran");
    if (host_was_killed) {
      ASSERT_TRUE(StartHost()) << host_.Errors();
      host_.Stop(SIGKILL, 10000);
    }
    // Well inside the client's own time-out of 10 seconds.
    auto start = std::chrono::steady_clock::now();
    ClientResult r = Client({"operation=checkdeviceinit"});
    EXPECT_EQ(3, r.exit_code) << r.output;
    Program stop;
    ASSERT_TRUE(StartClient({"--stop"}, &stop));
    EXPECT_EQ(3, stop.Wait(20000));
    EXPECT_NE(std::string::npos, stop.Errors().find("no service")) << stop.Errors();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  }
}

// Arguments that it cannot take are usage errors, found before any service
// is asked: numbers that are not whole, not in range, or not numbers at all,
// an option without its value, and what is no option nor pair. The line
// before the usage line names the argument refused.
TEST_F(DsClientRun, ArgumentsItCannotTakeGetTheUsageLineNamingThem) {
  struct Refusal {
    std::vector<std::string> args;
    std::string named;  // the refused argument, as the line names it
  };
  const Refusal cases[] = {
      {{"--timeout", "abc"}, "--timeout abc"},  {{"--timeout", "-5"}, "--timeout -5"},
      {{"--timeout", "5ms"}, "--timeout 5ms"},  {{"--timeout", ""}, "--timeout "},
      {{"--timeout", "4294967296"}, "--timeout 4294967296"},
      {{"--pid", "abc"}, "--pid abc"},          {{"--pid", "-3"}, "--pid -3"},
      {{"--pid", "0"}, "--pid 0"},              {{"--pid", "12x"}, "--pid 12x"},
      {{"--pid", "2147483648"}, "--pid 2147483648"},
      {{"--late", "-1"}, "--late -1"},          {{"--late", "4294967296"}, "--late 4294967296"},
      {{"--late", "1s"}, "--late 1s"},
      {{"--bogus"}, "--bogus"},                 {{"plain"}, "plain"},
      {{""}, ""},                               {{"a=b", "--raw", "x"}, "--raw"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE("'" + c.named + "'");
    std::vector<std::string> args = c.args;
    args.push_back("operation=checkdeviceinit");
    Program client;
    ASSERT_TRUE(client.Start("ds_client", args, Path("usage")));
    EXPECT_EQ(2, client.Wait(10000));
    const std::string told = client.Errors();
    EXPECT_EQ(0u, told.find("ds_client: refused argument \"" + c.named + "\"")) << told;
    EXPECT_NE(std::string::npos, told.find("\nusage: ds_client ")) << told;
    EXPECT_EQ("", client.Output());
  }
  // An option at the end, without its value.
  for (const char* option : {"--timeout", "--pid", "--late", "--exchange", "--raw"}) {
    Program client;
    ASSERT_TRUE(client.Start("ds_client", {"operation=checkdeviceinit", option}, Path("usage")));
    EXPECT_EQ(2, client.Wait(10000));
    EXPECT_EQ(0u, client.Errors().find("ds_client: refused argument \"" + std::string(option) +
                                       "\": it needs a value\nusage: ds_client "))
        << client.Errors();
  }
  // The bounds themselves are numbers of the range.
  for (const char* timeout : {"0", "4294967295"}) {
    ClientResult r = Client({"--timeout", timeout, "operation=checkdeviceinit"});
    EXPECT_EQ(3, r.exit_code) << timeout << ": no service runs";
  }
}

TEST_F(DsClientRun, ASendThatCannotBeSetEndsTheRequestAtOnceWithItsOwnStatus) {
  ASSERT_TRUE(StartHost()) << host_.Errors();
  // Another process keeps the inner lock of Send, as one stopped while it
  // sets the event would.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t holder = fork();
  if (holder == 0) {
    char held = platform::test_hooks::HoldEventInnerLock("ds_Server_Msg_Send") ? 'y' : 'n';
    if (write(ready[1], &held, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char held = 0;
  ASSERT_EQ(1, read(ready[0], &held, 1));
  close(ready[0]);
  ASSERT_EQ('y', held);
  auto start = std::chrono::steady_clock::now();
  ClientResult r = Client({"--timeout", "10000", "operation=checkdeviceinit"});
  auto took = std::chrono::steady_clock::now() - start;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(5, r.exit_code) << r.output;
  // The bound of Set, not the client's time-out.
  EXPECT_LT(took, std::chrono::seconds(7));
  // The next request is served.
  EXPECT_EQ(404, Client({"operation=checkdeviceinit"}).status);
}

TEST_F(DsClientRun, AKilledClientsHandOverNameIsRemovedByTheNextClient) {
  Gate gate;
  ASSERT_TRUE(gate.ok());
  WriteRunSettingsFor(gate.port());
  ASSERT_TRUE(StartHost()) << host_.Errors();
  Program killed;
  ASSERT_TRUE(StartClient({"operation=connect", "alias=slow"}, &killed));
  ASSERT_TRUE(gate.Reached(10000));
  const std::string path = platform::SocketHandoverPath(killed.pid());
  ASSERT_EQ(0, access(path.c_str(), F_OK)) << path;
  killed.Stop(SIGKILL, 10000);
  EXPECT_EQ(0, access(path.c_str(), F_OK)) << "a killed client cannot remove its own";
  gate.Drain(50);
  EXPECT_EQ(404, Client({"operation=checkdeviceinit"}).status);
  EXPECT_NE(0, access(path.c_str(), F_OK)) << path << " was left behind";
}

}  // namespace

namespace {

class DsClientHeld : public DeskbridgeHeldRun {};

// A stop signal (SIGTERM, SIGINT, SIGHUP) ends a client, while it waits for
// its reply or while it holds its slot: what it made in the runtime folder
// goes with it, and it ends by that signal.
TEST_F(DsClientHeld, AStopSignalTakesTheClientsHandOverNameAwayAndEndsIt) {
  struct Stopped {
    const char* what;
    int signal_number;
    bool holding;  // else it waits for its reply
  };
  const Stopped cases[] = {
      {"SIGTERM while it holds its slot", SIGTERM, true},
      {"SIGINT while it holds its slot", SIGINT, true},
      {"SIGHUP while it holds its slot", SIGHUP, true},
      {"SIGTERM while it waits for its reply", SIGTERM, false},
      {"SIGHUP while it waits for its reply", SIGHUP, false},
  };
  for (const Stopped& c : cases) {
    SCOPED_TRACE(c.what);
    Program client;
    if (c.holding) {
      ClientResult r = StartHolder({"operation=connect", "alias=bob"}, &client);
      ASSERT_EQ(200, r.status) << r.output;
    } else {
      broker_holding_.Hold("SharedDesktopHostRequest");
      ASSERT_TRUE(StartClient({"operation=connect", "alias=bob"}, &client));
      ASSERT_TRUE(broker_holding_.Holds(10000));
    }
    const std::string path = platform::SocketHandoverPath(client.pid());
    EXPECT_EQ(-1, client.Stop(c.signal_number, 10000));
    EXPECT_EQ(c.signal_number, client.EndSignal());
    EXPECT_NE(0, access(path.c_str(), F_OK)) << path << " was left behind";
    broker_holding_.Release();
    // The slot of one that held it is given back at its disconnect; one that
    // waited was never handed one.
    EXPECT_EQ(c.holding ? 200 : 500,
              Client({"operation=disconnect", "offset=0", "alias=bob"}).status);
    if (HasFailure()) break;
  }
}

}  // namespace
