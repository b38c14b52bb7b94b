// Clients that take turns on the channel of the running host, when one of
// them gives up, dies or ends mid-request, when Send comes from no client,
// and when clients race: every client reads the reply to its own request,
// however many rounds in a row.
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

namespace {

using Clock = std::chrono::steady_clock;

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

// A broker that holds the service at a connect until the test lets it go:
// connections wait in its backlog, unanswered, until they are drained.
class Gate {
 public:
  Gate() { listener_ = platform::OpenTcpListener(0x7F000001u, 0, 16); }
  ~Gate() { platform::CloseSocket(listener_); }
  bool ok() const { return listener_ != platform::kNoSocket; }
  uint16_t port() const {
    uint16_t port = 0;
    platform::LocalPort(listener_, &port);
    return port;
  }
  // True once the service waits at the gate.
  bool Reached(uint32_t timeout_ms) const {
    size_t ready = 0;
    return platform::WaitReadable(&listener_, 1, timeout_ms, &ready) == 0;
  }
  // Closes every connection that waits, within `timeout_ms`.
  void Drain(uint32_t timeout_ms) {
    platform::Socket s;
    while ((s = platform::AcceptSocket(listener_, timeout_ms)) != platform::kNoSocket)
      platform::CloseSocket(s);
  }

 private:
  platform::Socket listener_ = platform::kNoSocket;
};

class DeskbridgeTurns : public DeskbridgeRun {
 protected:
  void SetUp() override {
    DeskbridgeRun::SetUp();
    ASSERT_TRUE(gate_.ok());
    WriteRunSettingsFor(gate_.port());
    ASSERT_TRUE(StartHost()) << host_.Errors();
    block_ = platform::SharedMemory::Open("ds_Server_Msg_Mem", vzChannel::kMsgBlockSize);
    send_ = platform::NamedEvent::Create("ds_Server_Msg_Send", false, false);
    ASSERT_TRUE(block_ && send_);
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
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (BlockText(offset) != text) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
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

  // The next client must read its own reply; with `gated` the service is
  // still at the gate with an earlier request, which is let go once the
  // client has written its request.
  void FollowerGetsItsOwnReply(int round, bool gated) {
    const Request& own = kFollowers[round % 3];
    Program client;
    ASSERT_TRUE(StartClient(own.args, &client));
    if (gated) {
      EXPECT_TRUE(BlockShows(vzChannel::kRequestOffset, own.text));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  std::unique_ptr<platform::NamedEvent> send_;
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
};
const Case kCases[] = {
    {"GaveUp", Disturbance::kGaveUp, true},
    {"KilledWhileServed", Disturbance::kKilledInService, true},
    {"KilledAfterItsReplyWasSignalled", Disturbance::kKilledAfterDone, false},
    {"KilledBeforeSend", Disturbance::kKilledBeforeSend, false},
    {"EndedAfterSendHoldingTheMutex", Disturbance::kEndedAfterSend, false},
    {"StraySend", Disturbance::kStraySend, false},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DeskbridgeTurnsAfter : public DeskbridgeTurns, public ::testing::WithParamInterface<Case> {
 protected:
  void Disturb(Disturbance disturbance) {
    const std::vector<std::string> slow = {"operation=connect", "alias=slow"};
    Program client;
    switch (disturbance) {
      case Disturbance::kGaveUp: {
        std::vector<std::string> args = {"--timeout", "100"};
        args.insert(args.end(), slow.begin(), slow.end());
        ASSERT_TRUE(client.Start("ds_client", args, Path("gave_up")));
        EXPECT_TRUE(gate_.Reached(10000));
        EXPECT_EQ(4, client.Wait(10000)) << client.Output();
        break;
      }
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
    FollowerGetsItsOwnReply(round, GetParam().gated);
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
        // A Send from nowhere that comes after a client's own may cost that
        // request (the client then has no reply in time), never its reply.
        if (stray_sends && code == 4) continue;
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

}  // namespace
