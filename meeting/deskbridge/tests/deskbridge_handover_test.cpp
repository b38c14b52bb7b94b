// Sockets that the service hands over to a client that is no longer there:
// a client that gives up or is killed after the hand-over, before it reads
// its reply, and a requester that dies before the hand-over while a new
// process gets its process id. No slot, socket or descriptor is left behind,
// and nothing reaches a process that did not ask.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "meeting/deskbridge/tests/ds_run.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "platform/named_objects.h"
#include "platform/socket_handover.h"
#include "tests/peers/peer_server.h"
#include "tests/support/testing_child.h"

namespace {

using vmk_peers::Reply;
using Clock = std::chrono::steady_clock;

// A broker that answers every request with one reply, but holds the requests
// whose request line contains a text until the test lets them go.
class HoldingBroker : public vmk_peers::PeerServer {
 public:
  ~HoldingBroker() override {
    Release();
    stop();
  }
  void SetReply(Reply reply) {
    std::lock_guard<std::mutex> lock(lock_);
    reply_ = std::move(reply);
  }
  void Hold(const std::string& needle) {
    std::lock_guard<std::mutex> lock(lock_);
    needle_ = needle;
    holding_ = 0;
  }
  // True once a held request waits.
  bool Holds(int wait_ms) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return holding_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(lock_);
    needle_.clear();
    changed_.notify_all();
  }

 protected:
  void serve(vmk_peers::Connection& connection) override {
    vmk_peers::Request request;
    bool complete = connection.read_request(request);
    if (request.head.empty()) return;
    record_request(request);
    Reply reply;
    {
      std::unique_lock<std::mutex> lock(lock_);
      if (!needle_.empty() && request.request_line.find(needle_) != std::string::npos) {
        ++holding_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return needle_.empty(); });
      }
      reply = reply_;
    }
    if (complete) connection.send(reply);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::string needle_;
  int holding_ = 0;
  Reply reply_ = Reply::Broker("200");
};

class DeskbridgeHandOver : public DeskbridgeRunWithEcho {
 protected:
  void SetUp() override {
    DeskbridgeRunWithEcho::SetUp();
    ASSERT_TRUE(broker_holding_.start()) << broker_holding_.error();
    broker_holding_.SetReply(Reply::Broker(
        "200", "directconnect=1&hostgateway=127.0.0.1&hostport=" + std::to_string(echo_.port())));
    WriteRunSettingsFor(broker_holding_.port());
    ASSERT_TRUE(StartHost()) << host_.Errors();
    sockets_ = platform::SharedMemory::OpenExisting("ds_Server_Socket_Mem",
                                                    vzChannel::kSocketMapSize);
    ASSERT_TRUE(sockets_);
  }
  void TearDown() override {
    broker_holding_.Release();
    DeskbridgeRunWithEcho::TearDown();
    broker_holding_.stop();
  }

  int32_t ArrayEntry(int slot) const {
    return vzChannel::ReadInt32(sockets_->data(), 4 * static_cast<size_t>(slot));
  }
  // Waits until the socket array's entry of the slot is -1.
  bool SlotClosed(int slot) const {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ArrayEntry(slot) != -1) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // A connect that is answered, with slot 0, and its disconnect.
  void ConnectAndDisconnectOnSlotZero() {
    ClientResult r = Client({"--exchange", "ping", "operation=connect", "alias=bob"});
    EXPECT_EQ(200, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.reply.find("&offset=0&")) << r.reply;
    EXPECT_EQ(r.socket, r.array);
    EXPECT_EQ("ping", r.received);
    ClientResult closed = Client({"operation=disconnect", "offset=0", "alias=bob"});
    EXPECT_EQ(200, closed.status) << closed.output;
  }

  HoldingBroker broker_holding_;
  std::unique_ptr<platform::SharedMemory> sockets_;
};

TEST_F(DeskbridgeHandOver, ASlotWhoseReplyIsNeverReadIsClosedAndFreed) {
  ConnectAndDisconnectOnSlotZero();
  const int descriptors = OpenDescriptors(host_.pid());
  ASSERT_GT(descriptors, 0);
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed before it read its reply" : "gave up before its reply");
    for (int round = 0; round < 5; ++round) {
      // The join notice after the hand-over is held: the client has its
      // socket, not yet its reply.
      broker_holding_.Hold("SharedDesktopJoin");
      Program client;
      ASSERT_TRUE(StartClient({"--timeout", "1000", "operation=connect", "alias=bob"}, &client));
      ASSERT_TRUE(broker_holding_.Holds(10000));
      if (killed) {
        client.Stop(SIGKILL, 10000);
      } else {
        EXPECT_EQ(4, client.Wait(10000)) << client.Output();
      }
      broker_holding_.Release();
      EXPECT_TRUE(SlotClosed(0)) << "round " << round << ": entry " << ArrayEntry(0);
      ConnectAndDisconnectOnSlotZero();
      if (HasFailure()) return;
    }
  }
  EXPECT_EQ(descriptors, OpenDescriptors(host_.pid()));
}

TEST_F(DeskbridgeHandOver, NothingIsHandedOverWhenTheRequesterDiedBeforeTheHandOver) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    broker_holding_.Hold("SharedDesktopHostRequest");
    // The requester: a client on the platform layer that asks and stops.
    pid_t requester = fork();
    if (requester == 0) {
      auto block = platform::SharedMemory::OpenExisting("ds_Server_Msg_Mem", vzChannel::kMsgBlockSize);
      auto send = platform::NamedEvent::OpenExisting("ds_Server_Msg_Send");
      auto mutex = platform::NamedMutex::OpenExisting("ds_Server_Msg_Mutex");
      if (!block || !send || !mutex || mutex->Wait(10000) != platform::WaitResult::Signaled)
        _exit(3);
      vzChannel::WriteText(block->data(), vzChannel::kRequestOffset, vzChannel::kRequestSize,
                           "operation=connect&alias=bob\n\n");
      vzChannel::WriteUInt32(block->data(), vzChannel::kProcessIdOffset,
                             static_cast<uint32_t>(getpid()));
      send->Set();
      pause();
      _exit(0);
    }
    ASSERT_TRUE(broker_holding_.Holds(10000));
    kill(requester, SIGKILL);
    waitpid(requester, nullptr, 0);
    // A new process with the dead requester's id waits for a socket where
    // the requester would have taken it: 1 when one arrives.
    pid_t heir = vmk_testing::ForkWithProcessId(requester, [&] {
      auto receiver = platform::SocketReceiver::Listen();
      if (!receiver) return 3;
      return receiver->Receive(8000) == platform::kNoSocket ? 0 : 1;
    });
    if (heir < 0) {
      broker_holding_.Release();
      GTEST_SKIP() << "the process id " << requester << " was not given out again";
    }
    // Its receiver listens before the service goes on.
    auto path = platform::SocketHandoverPath(heir);
    for (int i = 0; i < 1000 && access(path.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    broker_holding_.Release();
    int status = 0;
    waitpid(heir, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the dead requester's socket reached another process";
    // The slot came back.
    ConnectAndDisconnectOnSlotZero();
    if (HasFailure()) break;
  }
}

}  // namespace
