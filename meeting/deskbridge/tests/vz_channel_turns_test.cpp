// The listener loop with clients in threads of this process that follow
// the steps of a request exactly, when one gives up while its request is
// served or when Send comes from a thread that holds no turn or from
// another process: every client reads the reply to its own request, round
// after round, and the request served is the one its client wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "meeting/common/tests/test_support.h"
#include "meeting/deskbridge/tests/vz_listening.h"
#include "meeting/deskbridge/vzAsyncMsgServer_W32.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "platform/named_objects.h"
#include "tests/support/testing_child.h"

namespace {

constexpr int kRounds = 200;

// The default echo server, which can be held inside a request until the
// test lets it go; it remembers the request and the client it served.
class GatedServer : public vzAsyncMsgServer_W32 {
 public:
  explicit GatedServer(const char* name) {
    m_Channel.SetName(name);
    m_bInitOk = Init();
  }
  void ProcessMessage() override {
    std::unique_lock<std::mutex> lock(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    vzAsyncMsgServer_W32::ProcessMessage();
    char text[vzChannel::kRequestSize];
    CopyRequest(text);
    served_ += text + std::string(" from ") + std::to_string(GetClientProcessId()) + "; ";
  }
  // Holds the next request until Open.
  void Hold() {
    std::lock_guard<std::mutex> lock(lock_);
    open_ = false;
    entered_ = false;
    served_.clear();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // What it served since Hold: "<request> from <pid>; " for each.
  std::string Served() {
    std::lock_guard<std::mutex> lock(lock_);
    return served_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true, entered_ = false;
  std::string served_;
};

// A client that knows the channel only by its names and follows the steps:
// mutex, request and process id, Send, wait for Done, read, release.
class Client {
 public:
  explicit Client(const std::string& base)
      : block_(platform::SharedMemory::OpenExisting(base + "_Server_Msg_Mem",
                                                    vzChannel::kMsgBlockSize)),
        send_(platform::NamedEvent::OpenExisting(base + "_Server_Msg_Send")),
        done_(platform::NamedEvent::OpenExisting(base + "_Server_Msg_Done")),
        mutex_(platform::NamedMutex::OpenExisting(base + "_Server_Msg_Mutex")) {}
  bool ok() const { return block_ && send_ && done_ && mutex_; }
  bool Take() { return mutex_->Wait(10000) == platform::WaitResult::Signaled; }
  void Write(const std::string& request, uint32_t pid) {
    vzChannel::WriteText(block_->data(), vzChannel::kRequestOffset, vzChannel::kRequestSize,
                         request.c_str());
    vzChannel::WriteUInt32(block_->data(), vzChannel::kProcessIdOffset, pid);
  }
  // Sets Send and waits for Done; the reply, or "(no reply)".
  std::string SendAndRead(uint32_t wait_ms) {
    send_->Set();
    bool answered = done_->Wait(wait_ms) == platform::WaitResult::Signaled;
    std::string reply = Text(vzChannel::kReplyOffset);
    mutex_->Release();
    return answered ? reply : "(no reply)";
  }
  std::string Request(const std::string& request, uint32_t pid, uint32_t wait_ms) {
    if (!Take()) return "(no turn)";
    Write(request, pid);
    return SendAndRead(wait_ms);
  }
  std::string Text(size_t offset) const {
    const unsigned char* data = static_cast<const unsigned char*>(block_->data());
    return std::string(reinterpret_cast<const char*>(data + offset),
                       vzChannel::TextLength(data, offset, vzChannel::kRequestSize));
  }
  void StraySend() { send_->Set(); }

 private:
  std::unique_ptr<platform::SharedMemory> block_;
  std::unique_ptr<platform::NamedEvent> send_, done_;
  std::unique_ptr<platform::NamedMutex> mutex_;
};

class ChannelTurnsTest : public MeetingTest {
 protected:
  void SetUp() override {
    MeetingTest::SetUp();
    server_.reset(new GatedServer("turns"));
    ASSERT_TRUE(server_->IsInitOk());
    loop_ = StartListening(server_.get(), "turns");
  }
  void TearDown() override {
    server_->Open();
    server_->Stop();
    EXPECT_EQ(std::future_status::ready, loop_.wait_for(std::chrono::seconds(10)));
    MeetingTest::TearDown();
  }
  bool BlockShows(const Client& client, const std::string& request) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client.Text(vzChannel::kRequestOffset) != request)
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }

  std::unique_ptr<GatedServer> server_;
  std::future<int> loop_;
};

TEST_F(ChannelTurnsTest, AClientAfterOneThatGaveUpReadsItsOwnReply) {
  Client gives_up("turns"), next("turns");
  ASSERT_TRUE(gives_up.ok() && next.ok());
  for (int round = 0; round < kRounds; ++round) {
    const std::string mine = "next " + std::to_string(round);
    const std::string earlier = "gave up " + std::to_string(round);
    server_->Hold();
    std::thread([&] { EXPECT_EQ("(no reply)", gives_up.Request(earlier, 1000, 20)); }).join();
    ASSERT_TRUE(server_->WaitEntered());
    // The next client writes the block while the service still serves the
    // request of the one that gave up.
    std::future<std::string> reply =
        std::async(std::launch::async, [&] { return next.Request(mine, 2000, 10000); });
    ASSERT_TRUE(BlockShows(next, mine));
    server_->Open();
    ASSERT_EQ(mine + "-done", reply.get()) << "round " << round;
    // Each request was served as its own client wrote it.
    ASSERT_EQ(earlier + " from 1000; " + mine + " from 2000; ", server_->Served());
  }
}

TEST_F(ChannelTurnsTest, ASendOfNoWaitingClientIsNotServed) {
  Client client("turns"), stray("turns");
  ASSERT_TRUE(client.ok() && stray.ok());
  for (bool mutex_free : {true, false}) {
    SCOPED_TRACE(mutex_free ? "with the mutex free" : "while a client holds the mutex");
    for (int round = 0; round < kRounds; ++round) {
      const std::string mine = "request " + std::to_string(round);
      std::string reply;
      if (mutex_free) {
        stray.StraySend();
        reply = client.Request(mine, 2000, 10000);
      } else {
        // Another process sets Send after the client took its turn and
        // before it wrote its request. (A thread of the client's own
        // process may ask for the client.)
        std::thread([&] {
          ASSERT_TRUE(client.Take());
          ASSERT_EQ(0, vmk_testing::RunInChild([] {
                      auto send = platform::NamedEvent::OpenExisting("turns_Server_Msg_Send");
                      return send && send->Set() ? 0 : 1;
                    }));
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          client.Write(mine, 2000);
          reply = client.SendAndRead(10000);
        }).join();
      }
      ASSERT_EQ(mine + "-done", reply) << "round " << round;
    }
  }
}

}  // namespace
