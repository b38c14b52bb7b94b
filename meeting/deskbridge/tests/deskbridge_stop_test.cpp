// Stops of the host (SIGTERM, SIGINT, or through the channel) while it
// serves: the request in hand is completed for a client that takes its
// reply, within the stop's bound whatever it waits on (a client slow to take
// its reply, the broker, a login module at work), and no client takes a
// reply of success for a socket that the stop then closes. The leave
// notices of the slots that the service closes itself hold no request up,
// and a stop waits on them no longer than its bound.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meeting/deskbridge/tests/ds_run.h"
#include "tests/support/testing_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Within this of its stop request the host has ended; more for a loaded
// machine.
constexpr auto kStopBound = std::chrono::seconds(5);
constexpr auto kSlack = std::chrono::seconds(2);
// How much longer than "at once" a step may take on a loaded machine.
constexpr auto kAtOnce = std::chrono::seconds(4);

// A stop through the channel (ds_client --stop) rather than a signal.
constexpr int kChannelStop = 0;

class DeskbridgeStop : public DeskbridgeHeldRun {
 protected:
  // A signal to the host, or kChannelStop.
  void AskStop(int signal_number) {
    asked_ = Clock::now();
    if (signal_number == kChannelStop) {
      ASSERT_EQ(0, Client({"--stop"}).exit_code);
    } else {
      kill(host_.pid(), signal_number);
    }
  }
  // The host has ended cleanly, within the stop's bound.
  void ExpectEndedWithinTheBound() {
    EXPECT_EQ(0, host_.Wait(30000)) << host_.Errors();
    EXPECT_LT(Clock::now() - asked_, kStopBound + kSlack);
  }
  // How many queries the module stand-in `module` has had.
  size_t ModuleQueries(const std::string& module) const {
    size_t count = 0;
    for (const std::string& line : ModuleTrace())
      if (line.rfind("query " + module + " ", 0) == 0) ++count;
    return count;
  }
  // What a client started before printed, once it has ended.
  static ClientResult Finished(Program* client) {
    int code = client->Wait(30000);
    return ParseClientOutput(code, client->Output());
  }
  void RunHost(const std::vector<std::string>& settings = {}) {
    if (host_.Running()) {
      ASSERT_EQ(0, StopHost());
    }
    WriteRunSettingsFor(broker_holding_.port(), settings);
    ASSERT_TRUE(StartHost()) << host_.Errors();
  }

  Clock::time_point asked_;
};

// The socket is handed over and the join told; the client takes its reply
// some time after its request. Within its grace it gets its reply and a
// socket that works; after it, no reply at all: the service has ended.
TEST_F(DeskbridgeStop, AClientSlowToTakeItsReplyGetsAWorkingSocketOrNoReply) {
  struct Late {
    const char* what;
    int late_ms;
    int stop_after_ms;  // after the join was told
    int signal_number;
    bool delivered;
  };
  const Late cases[] = {
      {"takes it within its grace", 300, 0, SIGTERM, true},
      {"takes it after its grace", 2000, 500, SIGINT, false},
      {"takes it after its grace, a stop through the channel", 2000, 500, kChannelStop, false},
  };
  for (const Late& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(RunHost());
    const size_t joins = BrokerAsked("SharedDesktopJoin");
    Program client;
    ASSERT_TRUE(StartClient({"--late", std::to_string(c.late_ms), "--exchange", "ping",
                             "operation=connect", "alias=bob"},
                            &client));
    ASSERT_TRUE(BrokerAskedWithin("SharedDesktopJoin", joins + 1, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.stop_after_ms));
    AskStop(c.signal_number);
    ClientResult r = Finished(&client);
    if (c.delivered) {
      EXPECT_EQ(0, r.exit_code) << r.output << client.Errors();
      EXPECT_EQ(200, r.status) << r.output;
      EXPECT_EQ("ping", r.received) << "a reply of success with a socket that does not work";
    } else {
      EXPECT_EQ(3, r.exit_code) << r.output << client.Errors();
      EXPECT_FALSE(r.answered) << "a reply of success for a socket that the stop closed";
    }
    ExpectEndedWithinTheBound();
    if (!c.delivered) {
      EXPECT_EQ(-1, ArrayEntry(0)) << "the slot of the reply not delivered was not closed";
    }
    if (HasFailure()) break;
  }
}

// The broker holds the connect's query; the stop comes a second later, by a
// signal or through the channel. A broker that answers within the stop's
// bound lets the request complete, with a socket that works; one that does
// not answer is given up, and the client learns that the broker gave no
// status. Neither holds the host beyond the bound, though "RecvTimeout" is
// far longer.
TEST_F(DeskbridgeStop, AStopWhileTheBrokerTakesItsTimeEndsTheRequestItServes) {
  struct Slow {
    const char* what;
    int answer_after_stop_ms;  // -1: no answer
    int stop;                  // a signal, or kChannelStop
  };
  const Slow cases[] = {
      {"the broker answers 2 s after the stop", 2000, SIGTERM},
      {"the broker does not answer", -1, SIGTERM},
      {"the broker answers 2 s after a stop through the channel", 2000, kChannelStop},
      {"the broker does not answer a stop through the channel", -1, kChannelStop}};
  for (const Slow& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(RunHost({"RecvTimeout=30"}));
    broker_holding_.Hold("SharedDesktopHostRequest");
    Program client;
    ASSERT_TRUE(StartClient({"--timeout", "30000", "--exchange", "ping", "operation=connect",
                             "alias=bob"},
                            &client));
    ASSERT_TRUE(broker_holding_.Holds(10000));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    AskStop(c.stop);
    if (c.answer_after_stop_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.answer_after_stop_ms));
      broker_holding_.Release();
    }
    ClientResult r = Finished(&client);
    EXPECT_EQ(0, r.exit_code) << r.output << client.Errors();
    if (c.answer_after_stop_ms >= 0) {
      EXPECT_EQ(200, r.status) << r.output;
      EXPECT_EQ("ping", r.received);
    } else {
      EXPECT_EQ(500, r.status) << r.output;
      EXPECT_EQ("origin=broker&qnstatus=500\n\n", r.reply);
    }
    ExpectEndedWithinTheBound();
    broker_holding_.Release();
    if (HasFailure()) break;
  }
}

// A stop while a login module is still working on a request: the module
// answers, the client gets its reply, and the host ends, though the module
// is unloaded only after the stop (and one module is built on the library
// itself).
TEST_F(DeskbridgeStop, AStopDuringAModuleRequestEndsOnceTheModuleHasAnswered) {
  struct ModuleRequest {
    const char* operation;
    const char* module;
    int signal_number;
  };
  const ModuleRequest cases[] = {{"login", "QnLoginModule", SIGTERM},
                                 {"logout", "QnLoginModule", SIGINT},
                                 {"register", "QnVzModule", SIGTERM},
                                 {"registerapp", "QnVzModule", SIGINT}};
  for (const ModuleRequest& c : cases) {
    SCOPED_TRACE(c.operation);
    ASSERT_NO_FATAL_FAILURE(RunHost());
    const std::string delay = Path(std::string(c.module) + ".delay");
    std::ofstream(delay) << "1500";
    const size_t before = ModuleQueries(c.module);
    Program client;
    ASSERT_TRUE(StartClient({"operation=" + std::string(c.operation), "client=vzdesktop"},
                            &client));
    // The module has the query and works on it.
    ASSERT_TRUE(vmk_testing::WaitUntil([&] { return ModuleQueries(c.module) > before; }, 10000));
    AskStop(c.signal_number);
    ClientResult r = Finished(&client);
    EXPECT_EQ(0, r.exit_code) << r.output << client.Errors();
    EXPECT_EQ(200, r.status) << r.output;
    ExpectEndedWithinTheBound();
    unlink(delay.c_str());
    if (HasFailure()) break;
  }
}

// A module that takes long: a second stop request ends the host at once.
TEST_F(DeskbridgeStop, ASecondStopRequestEndsTheHostAtOnce) {
  for (int second : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(second == SIGTERM ? "SIGTERM" : "SIGINT");
    ASSERT_NO_FATAL_FAILURE(RunHost());
    std::ofstream(Path("QnLoginModule.delay")) << "20000";
    Program client;
    ASSERT_TRUE(StartClient({"operation=login", "client=vzdesktop"}, &client));
    const size_t before = ModuleQueries("QnLoginModule");
    ASSERT_TRUE(
        vmk_testing::WaitUntil([&] { return ModuleQueries("QnLoginModule") > before; }, 10000));
    AskStop(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(host_.Ended()) << "the first stop waits for the module";
    auto asked = Clock::now();
    kill(host_.pid(), second);
    EXPECT_NE(0, host_.Wait(20000));
    EXPECT_LT(Clock::now() - asked, kAtOnce);
    unlink(Path("QnLoginModule.delay").c_str());
    if (HasFailure()) break;
  }
}

// Clients that end holding a slot of a joined desktop: the service closes
// their slots and tells the broker of their leaves, which a broker that
// accepts and never answers holds. A request meanwhile is answered at once,
// the leaves go one after another, and a stop ends the host within its
// bound though leaves are still due.
TEST_F(DeskbridgeStop, LeavesOfEndedClientsHoldNoRequestAndAStopNoLongerThanItsBound) {
  constexpr int kEnded = 10;
  std::vector<std::unique_ptr<Program>> holders;
  for (int i = 0; i < kEnded; ++i) {
    holders.emplace_back(new Program);
    ClientResult r = StartHolder({"operation=connect", "alias=bob"}, holders.back().get());
    ASSERT_EQ(200, r.status) << r.output;
  }
  broker_holding_.Hold("SharedDesktopLeave");
  for (auto& holder : holders) holder->Stop(SIGKILL, 10000);
  // The first leave is told, and held.
  ASSERT_TRUE(broker_holding_.Holds(10000));
  auto start = Clock::now();
  ClientResult r = Client({"operation=checkdeviceinit"});
  EXPECT_EQ(0, r.exit_code) << r.output;
  EXPECT_EQ(404, r.status);
  EXPECT_LT(Clock::now() - start, kAtOnce);
  for (int slot = 0; slot < kEnded; ++slot) EXPECT_EQ(-1, ArrayEntry(slot)) << "slot " << slot;
  EXPECT_EQ(1u, BrokerAsked("SharedDesktopLeave")) << "one leave at a time";
  AskStop(SIGTERM);
  ExpectEndedWithinTheBound();
}

}  // namespace
