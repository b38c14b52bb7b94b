// The host program's life beside its channel: one live service per channel,
// a stop that reaches its own listener, a host that ends with its listener, a
// host killed while clients wait and started again, and what the host makes
// of its arguments.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "meeting/deskbridge/tests/ds_run.h"
#include "platform/named_objects.h"
#include "tests/support/testing_scratch.h"

namespace {

using Clock = std::chrono::steady_clock;

// How much longer than "at once" a step may take on a loaded machine.
constexpr auto kAtOnce = std::chrono::seconds(4);

class DeskbridgeHostLife : public DeskbridgeRun {
 protected:
  void ExpectServed() {
    ClientResult r = Client({"operation=checkdeviceinit"});
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_EQ(404, r.status) << r.output;
  }
};

TEST_F(DeskbridgeHostLife, ASecondHostOnTheChannelIsRefusedAndTheFirstServesOn) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(StartHost()) << host_.Errors();
    Program second;
    ASSERT_TRUE(second.Start("ds_host", {dir_}, Path("second")));
    auto start = Clock::now();
    int code = second.Wait(10000);
    EXPECT_LT(Clock::now() - start, kAtOnce);
    EXPECT_NE(0, code);
    EXPECT_NE(-1, code) << "the second host did not end by itself";
    EXPECT_EQ(std::string::npos, second.Output().find("listening"));
    EXPECT_NE(std::string::npos, second.Errors().find("channel ds")) << second.Errors();
    ExpectServed();
    // The stop of the first host reaches its own listener.
    EXPECT_EQ(0, StopHost()) << host_.Errors();
    if (HasFailure()) break;
  }
}

TEST_F(DeskbridgeHostLife, AHostsStopReachesItsListenerWhenAnotherProcessTakesTerminate) {
  ASSERT_TRUE(StartHost()) << host_.Errors();
  auto terminate = platform::NamedEvent::OpenExisting("ds_Server_Msg_Terminate");
  ASSERT_TRUE(terminate);
  // Another process of the user waits on Terminate and takes every Set.
  std::atomic<bool> done{false};
  std::thread thief([&] {
    while (!done) terminate->Wait(20);
  });
  auto start = Clock::now();
  EXPECT_EQ(0, StopHost()) << host_.Errors();
  EXPECT_LT(Clock::now() - start, kAtOnce);
  done = true;
  thief.join();
}

TEST_F(DeskbridgeHostLife, AHostEndsOnceItsListenerHasEnded) {
  ASSERT_TRUE(StartHost()) << host_.Errors();
  ExpectServed();
  EXPECT_EQ(0, Client({"--stop"}).exit_code);
  EXPECT_EQ(0, host_.Wait(10000)) << "the host ran on without its listener";
  // Its named objects went with it: a client finds no service, at once.
  auto start = Clock::now();
  EXPECT_EQ(3, Client({"operation=checkdeviceinit"}).exit_code);
  EXPECT_LT(Clock::now() - start, kAtOnce);
}

TEST_F(DeskbridgeHostLife, ClientsOfAKilledHostEndAtOnceAndAHostStartedAgainServesAtOnce) {
  Gate gate;
  ASSERT_TRUE(gate.ok());
  WriteRunSettingsFor(gate.port());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(StartHost()) << host_.Errors();
    // One client is being served, one waits for its turn behind it.
    Program served, behind;
    ASSERT_TRUE(StartClient({"operation=connect", "alias=slow"}, &served));
    ASSERT_TRUE(gate.Reached(10000));
    ASSERT_TRUE(StartClient({"operation=checkdeviceinit"}, &behind));
    host_.Stop(SIGKILL, 10000);
    auto killed = Clock::now();
    EXPECT_EQ(3, served.Wait(20000)) << served.Errors();
    EXPECT_EQ(3, behind.Wait(20000)) << behind.Errors();
    EXPECT_LT(Clock::now() - killed, kAtOnce);
    gate.Drain(50);
    auto started = Clock::now();
    ASSERT_TRUE(StartHost()) << host_.Errors();
    ExpectServed();
    EXPECT_LT(Clock::now() - started, kAtOnce);
    EXPECT_EQ(0, StopHost());
    if (HasFailure()) break;
  }
}

// The host dies serving a client's request, and a new host serves before
// the client looks again (the client is stopped meanwhile): the client still
// ends at once, as it does when no host serves, and the new host serves.
TEST_F(DeskbridgeHostLife, AClientOfAHostThatDiedEndsThoughANewHostServesBeforeItLooks) {
  Gate gate;
  ASSERT_TRUE(gate.ok());
  WriteRunSettingsFor(gate.port());
  for (bool two_threads : {false, true}) {
    SCOPED_TRACE(two_threads ? "a client on two threads" : "a client on one thread");
    ASSERT_TRUE(StartHost()) << host_.Errors();
    Program served;
    std::vector<std::string> args = {"operation=connect", "alias=slow"};
    if (two_threads) args.insert(args.begin(), "--two-threads");
    ASSERT_TRUE(StartClient(args, &served));
    ASSERT_TRUE(gate.Reached(10000));
    kill(served.pid(), SIGSTOP);
    host_.Stop(SIGKILL, 10000);
    gate.Drain(50);
    ASSERT_TRUE(StartHost()) << host_.Errors();
    kill(served.pid(), SIGCONT);
    auto resumed = Clock::now();
    EXPECT_EQ(3, served.Wait(20000)) << served.Errors();
    EXPECT_LT(Clock::now() - resumed, kAtOnce);
    ExpectServed();
    EXPECT_EQ(0, StopHost());
    if (HasFailure()) break;
  }
}

// Without settings that it can read the service runs on the default
// settings, with no broker to ask: the host says so at its start, with why
// it cannot read them, and serves.
TEST_F(DeskbridgeHostLife, SettingsThatAreMissingOrCannotBeReadAreToldAndServedAllTheSame) {
  const std::string settings = Path("qln.ini");
  struct Unread {
    const char* what;
    std::function<bool()> make;  // makes qln.ini so
    std::string told;            // after "ds_host: "
  };
  const std::string folder = " in the working folder " + dir_ + " cannot be read (";
  const std::string defaults = "): the default settings hold, with no broker address\n";
  const Unread cases[] = {
      {"missing", [] { return true; },
       "the working folder " + dir_ +
           " has no \"qln.ini\": the default settings hold, with no broker address\n"},
      {"a folder", [&] { return mkdir(settings.c_str(), 0700) == 0; },
       "\"qln.ini\"" + folder + "it is a folder" + defaults},
      {"a FIFO", [&] { return mkfifo(settings.c_str(), 0600) == 0; },
       "\"qln.ini\"" + folder + "it is no regular file" + defaults},
      {"a link to itself", [&] { return symlink("qln.ini", settings.c_str()) == 0; },
       "\"qln.ini\"" + folder + "Too many levels of symbolic links" + defaults},
      // (root reads it all the same)
      {"not readable",
       [&] {
         return std::ofstream(settings).good() && chmod(settings.c_str(), 0) == 0 &&
                geteuid() != 0;
       },
       "\"qln.ini\"" + folder + "Permission denied" + defaults},
  };
  for (const Unread& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "not readable" && geteuid() == 0) continue;
    std::error_code ignored;
    std::filesystem::remove_all(settings, ignored);
    ASSERT_TRUE(c.make()) << std::strerror(errno);
    ASSERT_TRUE(StartHost()) << host_.Errors();
    EXPECT_EQ("ds_host: " + c.told, host_.Errors());
    ExpectServed();
    ClientResult r = Client({"operation=connect", "alias=bob"});
    EXPECT_EQ(500, r.status) << r.output;
    EXPECT_EQ("origin=broker&qnstatus=500\n\n", r.reply);
    EXPECT_EQ(0, StopHost());
    if (HasFailure()) break;
  }
}

// A runtime folder in which the channel's objects cannot be made is named
// on the console, with its reason.
TEST_F(DeskbridgeHostLife, ARefusedRuntimeFolderIsNamedWithItsReason) {
  struct Refused {
    const char* what;
    mode_t mode;
    bool another_users;  // made over to "nobody" (as root only)
  };
  const Refused cases[] = {{"open to others", 0755, false}, {"another user's", 0700, true}};
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.another_users && geteuid() != 0) continue;
    vmk_testing::ScratchFolder runtime;
    ASSERT_EQ(0, chmod(runtime.path().c_str(), c.mode));
    if (c.another_users) {
      const passwd* nobody = getpwnam("nobody");
      ASSERT_NE(nullptr, nobody);
      ASSERT_EQ(0, chown(runtime.path().c_str(), nobody->pw_uid, nobody->pw_gid));
    }
    vmk_testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path());
    EXPECT_FALSE(StartHost());
    EXPECT_EQ(1, host_.Wait(10000));
    EXPECT_EQ("ds_host: the listener did not start: folder " + runtime.path() +
                  " belongs to another user or is open to others\n",
              host_.Errors());
  }
}

TEST_F(DeskbridgeHostLife, AnArgumentThatIsNoFolderGetsTheUsageLine) {
  for (const std::string& argument :
       {std::string("--help"), std::string("-h"), std::string(), Path("qln.ini")}) {
    SCOPED_TRACE(argument);
    Program host;
    ASSERT_TRUE(host.Start("ds_host", {argument}, Path("usage")));
    EXPECT_EQ(2, host.Wait(10000));
    EXPECT_EQ(0u, host.Errors().find("usage: ds_host [working folder]")) << host.Errors();
  }
}

TEST_F(DeskbridgeHostLife, AFolderThatDoesNotExistIsNamed) {
  for (const std::string& folder : {Path("none"), Path("none/deeper"), std::string("/nonexistent")}) {
    SCOPED_TRACE(folder);
    Program host;
    ASSERT_TRUE(host.Start("ds_host", {folder}, Path("missing")));
    EXPECT_EQ(2, host.Wait(10000));
    EXPECT_EQ("ds_host: the folder " + folder + " does not exist\n", host.Errors());
    EXPECT_EQ("", host.Output());
  }
}

}  // namespace
