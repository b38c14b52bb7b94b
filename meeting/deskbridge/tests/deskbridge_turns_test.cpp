// Clients that take turns on the channel of the running host, when one of
// them gives up, dies or ends mid-request, when Send or Done comes from no
// client, and when clients race: every client reads the reply to its own
// request, however many rounds in a row, and no request of a client that
// waits is lost.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "meeting/deskbridge/tests/ds_run.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "platform/named_objects.h"
#include "platform/sockets.h"
#include "tests/support/testing_wait.h"

namespace {

// Requests that the service answers at once, each with a reply of its own.
struct Request {
  std::vector<std::string> args;
  std::string text;  // as it stands in the block
  int status;
  std::string reply;
};
const Request kFollowers[] = {
    {{"operation=checkdeviceinit"}, "operation=checkdeviceinit\n\n", 404, "qnstatus=404\n\n"},
    {{"operation=nosuchthing"}, "operation=nosuchthing\n\n", 455, "Unknown Request.\n\n"},
    {{"operation=shutdownvarzo"}, "operation=shutdownvarzo\n\n", 200, "qnstatus=200\n\n"},
};
// The request of a client that is disturbed; its reply is none of the above.
const char kOtherRequest[] = "operation=stophosting\n\n";
const char kOtherReply[] = "Disconnect did no recieve offset value!!!!\n\n";

constexpr int kRounds = 50;

class DeskbridgeTurns : public DeskbridgeRun {
 protected:
  void SetUp() override {
    DeskbridgeRun::SetUp();
    ASSERT_TRUE(gate_.ok());
    WriteRunSettingsFor(gate_.port());
    ASSERT_TRUE(StartHost()) << host_.Errors();
    block_ = platform::SharedMemory::Open("ds_Server_Msg_Mem", vzChannel::kMsgBlockSize);
    send_ = platform::NamedEvent::Create("ds_Server_Msg_Send", false, false);
    done_ = platform::NamedEvent::Create("ds_Server_Msg_Done", false, false);
    ASSERT_TRUE(block_ && send_ && done_);
  }
  void TearDown() override {
    if (scripted_ > 0) KillScripted();
    DeskbridgeRun::TearDown();
  }

  std::string BlockText(size_t offset) const {
    const unsigned char* data = static_cast<const unsigned char*>(block_->data());
    return std::string(reinterpret_cast<const char*>(data + offset),
                       vzChannel::TextLength(data, offset, vzChannel::kRequestSize));
  }
  // Waits until the block's area at `offset` holds `text`.
  bool BlockShows(size_t offset, const std::string& text) const {
    return BlockShowsWithin(offset, text, 10000);
  }
  bool BlockShowsWithin(size_t offset, const std::string& text, int wait_ms) const {
    return vmk_testing::WaitUntil([&] { return BlockText(offset) == text; }, wait_ms);
  }

  // A client of this test's own making, in a child process, that follows
  // the steps of a request up to `send` (setting Send or not) and then
  // stops there, or ends at once with `end_at_once`.
  void StartScripted(const std::string& request, bool send, bool end_at_once) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    scripted_ = fork();
    if (scripted_ == 0) {
      auto block = platform::SharedMemory::Open("ds_Server_Msg_Mem", vzChannel::kMsgBlockSize);
      auto send_event = platform::NamedEvent::Create("ds_Server_Msg_Send", false, false);
      auto mutex = platform::NamedMutex::Create("ds_Server_Msg_Mutex");
      if (!block || !send_event || !mutex) _exit(3);
      platform::WaitResult taken = mutex->Wait(10000);
      if (taken != platform::WaitResult::Signaled && taken != platform::WaitResult::Abandoned)
        _exit(4);
      vzChannel::WriteText(block->data(), vzChannel::kRequestOffset, vzChannel::kRequestSize,
                           request.c_str());
      vzChannel::WriteUInt32(block->data(), vzChannel::kProcessIdOffset,
                             static_cast<uint32_t>(getpid()));
      if (send) send_event->Set();
      if (end_at_once) _exit(0);
      if (write(fds[1], "x", 1) != 1) _exit(5);
      pause();
      _exit(0);
    }
    close(fds[1]);
    char c = 0;
    bool ready = end_at_once || read(fds[0], &c, 1) == 1;
    close(fds[0]);
    ASSERT_TRUE(ready) << "the scripted client did not get as far as asked";
  }
  void KillScripted() {
    kill(scripted_, SIGKILL);
    waitpid(scripted_, nullptr, 0);
    scripted_ = -1;
  }
  void EndScripted() {
    waitpid(scripted_, nullptr, 0);
    scripted_ = -1;
  }

  // A client that gives up while the service serves it: the service is
  // then still at the gate with its request.
  void GiveUpAtTheGate() {
    Program client;
    ASSERT_TRUE(client.Start("ds_client", {"--timeout", "100", "operation=connect", "alias=slow"},
                             Path("gave_up")));
    EXPECT_TRUE(gate_.Reached(10000));
    EXPECT_EQ(4, client.Wait(10000)) << client.Output();
  }

  // The next client must read its own reply; with `gated` the service is
  // still at the gate with an earlier request, which is let go once the
  // client has written its request (and, with `stray_after_send`, once a
  // process that does not hold the mutex has set Send after the client).
  void FollowerGetsItsOwnReply(int round, bool gated, bool stray_after_send = false) {
    const Request& own = kFollowers[round % 3];
    Program client;
    ASSERT_TRUE(StartClient(own.args, &client));
    if (gated) {
      EXPECT_TRUE(BlockShows(vzChannel::kRequestOffset, own.text));
      // The client's Send follows its request at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (stray_after_send) {
        EXPECT_TRUE(send_->Set());
      }
      while (!client.Ended()) gate_.Drain(20);
    }
    int code = client.Wait(20000);
    ClientResult r = ParseClientOutput(code, client.Output());
    ASSERT_TRUE(r.answered) << "round " << round << "\n" << r.output << client.Errors();
    ASSERT_EQ(own.status, r.status) << "round " << round << ": " << r.reply;
    ASSERT_EQ(own.reply, r.reply) << "round " << round;
  }

  Gate gate_;
  std::unique_ptr<platform::SharedMemory> block_;
  std::unique_ptr<platform::NamedEvent> send_, done_;
  pid_t scripted_ = -1;
};

// What happens to the client before the one that must read its own reply.
enum class Disturbance {
  kGaveUp,           // its wait ran out while the service served it
  kKilledInService,  // killed while the service served it
  kKilledAfterDone,  // killed after its reply was signalled, before it read it
  kKilledBeforeSend, // killed holding the mutex, before it set Send
  kEndedAfterSend,   // its process ended after Send, the mutex still held
  kStraySend,        // Send was set with no request, the mutex free
};
struct Case {
  const char* name;
  Disturbance disturbance;
  bool gated;  // the service still serves the disturbed request
  bool stray_after_send = false;  // Send is set again by no client after the next one's
};
const Case kCases[] = {
    {"GaveUp", Disturbance::kGaveUp, true},
    {"KilledWhileServed", Disturbance::kKilledInService, true},
    {"KilledAfterItsReplyWasSignalled", Disturbance::kKilledAfterDone, false},
    {"KilledBeforeSend", Disturbance::kKilledBeforeSend, false},
    {"EndedAfterSendHoldingTheMutex", Disturbance::kEndedAfterSend, false},
    {"StraySend", Disturbance::kStraySend, false},
    {"StraySendAfterTheNextClientsOwn", Disturbance::kGaveUp, true, true},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DeskbridgeTurnsAfter : public DeskbridgeTurns, public ::testing::WithParamInterface<Case> {
 protected:
  void Disturb(Disturbance disturbance) {
    const std::vector<std::string> slow = {"operation=connect", "alias=slow"};
    Program client;
    switch (disturbance) {
      case Disturbance::kGaveUp:
        GiveUpAtTheGate();
        break;
      case Disturbance::kKilledInService:
        ASSERT_TRUE(client.Start("ds_client", slow, Path("killed")));
        EXPECT_TRUE(gate_.Reached(10000));
        client.Stop(SIGKILL, 10000);
        break;
      case Disturbance::kKilledAfterDone:
        StartScripted(kOtherRequest, true, false);
        EXPECT_TRUE(BlockShows(vzChannel::kReplyOffset, kOtherReply));
        KillScripted();
        break;
      case Disturbance::kKilledBeforeSend:
        StartScripted(kOtherRequest, false, false);
        KillScripted();
        break;
      case Disturbance::kEndedAfterSend:
        StartScripted(kOtherRequest, true, true);
        EndScripted();
        break;
      case Disturbance::kStraySend:
        send_->Set();
        break;
    }
  }
};

TEST_P(DeskbridgeTurnsAfter, EveryNextClientReadsItsOwnReply) {
  for (int round = 0; round < kRounds; ++round) {
    Disturb(GetParam().disturbance);
    ASSERT_FALSE(HasFatalFailure());
    FollowerGetsItsOwnReply(round, GetParam().gated, GetParam().stray_after_send);
    ASSERT_FALSE(HasFatalFailure());
  }
}

INSTANTIATE_TEST_SUITE_P(Disturbances, DeskbridgeTurnsAfter, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DeskbridgeTurns, ClientsThatRaceEachReadTheirOwnReply) {
  for (bool stray_sends : {false, true}) {
    SCOPED_TRACE(stray_sends ? "while Send is set by no client" : "two clients");
    std::atomic<bool> stop{false};
    std::thread stray([&] {
      while (stray_sends && !stop) {
        send_->Set();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
    for (int round = 0; round < kRounds; ++round) {
      const Request* own[2] = {&kFollowers[round % 3], &kFollowers[(round + 1) % 3]};
      Program clients[2];
      for (int i = 0; i < 2; ++i) {
        std::vector<std::string> args = {"--timeout", "1000"};
        args.insert(args.end(), own[i]->args.begin(), own[i]->args.end());
        ASSERT_TRUE(StartClient(args, &clients[i]));
      }
      for (int i = 0; i < 2; ++i) {
        int code = clients[i].Wait(20000);
        ClientResult r = ParseClientOutput(code, clients[i].Output());
        EXPECT_EQ(0, code) << "round " << round << "\n" << clients[i].Errors();
        EXPECT_TRUE(r.answered) << "round " << round << "\n" << r.output << clients[i].Errors();
        EXPECT_EQ(own[i]->status, r.status) << "round " << round << ": " << r.reply;
        EXPECT_EQ(own[i]->reply, r.reply) << "round " << round;
      }
      if (HasFailure()) break;
    }
    stop = true;
    stray.join();
  }
}

// A client that takes the mutex on one thread and asks, waits and reads on
// another, racing a client that does all on one thread: both are served,
// each with its own reply.
TEST_F(DeskbridgeTurns, AClientThatAsksFromAnotherThreadThanItsTurnsIsServed) {
  for (int round = 0; round < kRounds; ++round) {
    const Request* own[2] = {&kFollowers[round % 3], &kFollowers[(round + 1) % 3]};
    Program clients[2];
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = {"--timeout", "3000"};
      if (i == 0) args.push_back("--two-threads");
      args.insert(args.end(), own[i]->args.begin(), own[i]->args.end());
      ASSERT_TRUE(StartClient(args, &clients[i]));
    }
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "on two threads" : "on one thread");
      int code = clients[i].Wait(20000);
      ClientResult r = ParseClientOutput(code, clients[i].Output());
      EXPECT_EQ(0, code) << "round " << round << "\n" << clients[i].Errors();
      EXPECT_EQ(own[i]->status, r.status) << "round " << round << ": " << r.reply;
      EXPECT_EQ(own[i]->reply, r.reply) << "round " << round;
    }
    if (HasFailure()) break;
  }
}

// A client of this test's own making, in a child process, that gives up on a
// request while the service serves another, releases the mutex, takes it
// again on the same thread and asks anew, for a request that the service
// serves slowly: it must read the reply to that request, not to the one it
// gave up.
TEST_F(DeskbridgeTurns, ASendGivenUpIsNeverServedInTheClientsNextHolding) {
  const std::string kSlowReply = "origin=broker&qnstatus=500\n\n";
  for (int round = 0; round < 10; ++round) {
    GiveUpAtTheGate();
    ASSERT_FALSE(HasFatalFailure());
    int to_child[2], from_child[2];
    ASSERT_EQ(0, pipe(to_child));
    ASSERT_EQ(0, pipe(from_child));
    scripted_ = fork();
    if (scripted_ == 0) {
      auto block = platform::SharedMemory::OpenExisting("ds_Server_Msg_Mem", vzChannel::kMsgBlockSize);
      auto send = platform::NamedEvent::OpenExisting("ds_Server_Msg_Send");
      auto done = platform::NamedEvent::OpenExisting("ds_Server_Msg_Done");
      auto mutex = platform::NamedMutex::OpenExisting("ds_Server_Msg_Mutex");
      if (!block || !send || !done || !mutex) _exit(3);
      auto ask = [&](const char* request, uint32_t wait_ms) {
        vzChannel::WriteText(block->data(), vzChannel::kRequestOffset, vzChannel::kRequestSize,
                             request);
        vzChannel::WriteUInt32(block->data(), vzChannel::kProcessIdOffset,
                               static_cast<uint32_t>(getpid()));
        if (!send->Set()) _exit(5);
        return done->Wait(wait_ms);
      };
      if (mutex->Wait(10000) != platform::WaitResult::Signaled) _exit(4);
      if (ask("operation=checkdeviceinit\n\n", 100) != platform::WaitResult::Timeout) _exit(6);
      mutex->Release();
      // The next holding, before its request is written.
      if (mutex->Wait(10000) != platform::WaitResult::Signaled) _exit(4);
      char go = 0;
      if (write(from_child[1], "t", 1) != 1 || read(to_child[0], &go, 1) != 1) _exit(7);
      std::string reply = "(no reply)";
      if (ask("operation=connect&alias=slow\n\n", 10000) == platform::WaitResult::Signaled)
        reply = reinterpret_cast<const char*>(block->data()) + vzChannel::kReplyOffset;
      mutex->Release();
      _exit(write(from_child[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size())
                ? 0
                : 8);
    }
    close(to_child[0]);
    close(from_child[1]);
    char c = 0;
    ASSERT_EQ(1, read(from_child[0], &c, 1)) << "round " << round;
    // The service ends the request at the gate and takes the Send that was
    // given up; had it served it, the block would show its reply, and its
    // Done would follow at once.
    gate_.Drain(200);
    BlockShowsWithin(vzChannel::kReplyOffset, "qnstatus=404\n\n", 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(1, write(to_child[1], "g", 1));
    // The new request waits at the gate until its client has read a reply.
    pollfd reported{from_child[0], POLLIN, 0};
    while (poll(&reported, 1, 0) == 0) gate_.Drain(20);
    std::string reply;
    char buffer[600];
    ssize_t n;
    while ((n = read(from_child[0], buffer, sizeof buffer)) > 0) reply.append(buffer, n);
    close(to_child[1]);
    close(from_child[0]);
    int status = 0;
    waitpid(scripted_, &status, 0);
    scripted_ = -1;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    ASSERT_EQ(kSlowReply, reply) << "round " << round;
  }
}

// Done set by a process that holds no mutex, or taken by one that waits on it
// without a turn of its own: each client still reads its own reply, in time.
TEST_F(DeskbridgeTurns, DonesOfNoRequestAndWaitersWithoutATurnMoveNoReply) {
  enum class Stray { kSetter, kWaiter };
  // The waiter first: it takes plain Sets, and the setter leaves one behind.
  for (Stray stray : {Stray::kWaiter, Stray::kSetter}) {
    SCOPED_TRACE(stray == Stray::kSetter ? "Done set every 5 ms" : "a waiter on Done");
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    auto other = platform::NamedEvent::OpenExisting("ds_Server_Msg_Done");
    ASSERT_TRUE(other);
    std::thread meddler([&] {
      while (!stop) {
        if (stray == Stray::kSetter) {
          done_->Set();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (other->Wait(50) == platform::WaitResult::Signaled) {
          ++taken;
        }
      }
    });
    for (int round = 0; round < 30; ++round) {
      const Request& own = kFollowers[round % 3];
      std::vector<std::string> args = {"--timeout", "3000"};
      args.insert(args.end(), own.args.begin(), own.args.end());
      ClientResult r = Client(args);
      EXPECT_EQ(0, r.exit_code) << "round " << round << "\n" << r.output;
      EXPECT_EQ(own.status, r.status) << "round " << round << ": " << r.reply;
      EXPECT_EQ(own.reply, r.reply) << "round " << round;
      if (HasFailure()) break;
    }
    stop = true;
    meddler.join();
    EXPECT_EQ(0, taken.load()) << "the waiter without a turn took clients' Dones";
  }
}

}  // namespace
