// The message server and its channel in one process: the default echo
// server, the listener loop's ends, the socket slots and the names.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "meeting/common/tests/test_support.h"
#include "meeting/deskbridge/vzAsyncMsgServer_W32.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "meeting/deskbridge/tests/vz_listening.h"
#include "meeting/deskbridge/vzSocketTable_W32.h"
#include "platform/named_objects.h"

namespace {

// Sets up the base server under a given channel name and leaves ProcessMessage as it is, so a
// request is answered with its own text plus "-done".
class EchoServer : public vzAsyncMsgServer_W32 {
 public:
  explicit EchoServer(const char* name) {
    // The name has to be set before Init, which creates the shared block under a name derived from
    // it.
    m_Channel.SetName(name);
    m_bInitOk = Init();
  }
  vzMsgChannel_W32& Channel() { return m_Channel; }
};

class ChannelTest : public MeetingTest {};

TEST_F(ChannelTest, DefaultServerEchoesUntilTerminated) {
  EchoServer server("echo");
  ASSERT_TRUE(server.IsInitOk());
  std::future<int> loop = StartListening(&server, "echo");

  // A client of its own, through the objects' names, taking its turn.
  auto block = platform::SharedMemory::Open("echo_Server_Msg_Mem", vzChannel::kMsgBlockSize);
  auto send = platform::NamedEvent::Create("echo_Server_Msg_Send", false, false);
  auto done = platform::NamedEvent::Create("echo_Server_Msg_Done", false, false);
  auto mutex = platform::NamedMutex::Create("echo_Server_Msg_Mutex");
  // Not an ASSERT: returning here would skip Stop, and the destructor of the std::async future
  // would then wait for a loop that nobody ends.
  EXPECT_TRUE(block && send && done && mutex);
  for (const std::string request : {"ping", "a longer request"}) {
    if (!block || !send || !done || !mutex) break;
    // The mutex comes before Send because TakeRequest serves only a Send bound to the current
    // holding of the mutex; any other is ignored and Done would not come.
    EXPECT_EQ(platform::WaitResult::Signaled, mutex->Wait(5000));
    vzChannel::WriteText(block->data(), vzChannel::kRequestOffset, vzChannel::kRequestSize,
                         request.c_str());
    EXPECT_TRUE(send->Set());
    EXPECT_EQ(platform::WaitResult::Signaled, done->Wait(5000));
    EXPECT_EQ(200, vzChannel::ReadInt32(block->data(), vzChannel::kStatusOffset));
    std::string reply(static_cast<const char*>(block->data()) + vzChannel::kReplyOffset);
    EXPECT_EQ(request + "-done", reply);
    // The length leaves out the terminator: "ping" is answered by "ping-done", which counts 9.
    EXPECT_EQ(static_cast<int32_t>(reply.size()),
              vzChannel::ReadInt32(block->data(), vzChannel::kReplyLengthOffset));
    // Held until the reply is read, since serving the next request clears the reply area first.
    mutex->Release();
  }
  server.Stop();
  ASSERT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(0, loop.get());
}

TEST_F(ChannelTest, FailedWaitEndsTheLoop) {
  EchoServer server("closed");
  ASSERT_TRUE(server.IsInitOk());
  // Term nulls both events of the wait pair, so Run cannot block on them: it returns 0 whether
  // ClaimChannel refuses or Wait fails.
  server.Term();
  std::future<int> loop = std::async(std::launch::async, [&] { return server.Run(nullptr); });
  ASSERT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(0, loop.get());
}

TEST_F(ChannelTest, NamesAreCutToThirtyOneCharacters) {
  EchoServer server("");
  vzMsgChannel_W32& channel = server.Channel();
  std::string forty(40, 'n');
  channel.SetName(forty.c_str());
  // Only the base is cut, from 40 characters to 31; the suffixes are then appended whole.
  std::string base(31, 'n');
  EXPECT_EQ(base, channel.GetName());
  EXPECT_EQ(base + "_Server_Msg_Mem", channel.GetMemName());
  EXPECT_EQ(base + "_Server_Msg_Send", channel.GetSendName());
  EXPECT_EQ(base + "_Server_Msg_Done", channel.GetDoneName());
  EXPECT_EQ(base + "_Server_Msg_Mutex", channel.GetMutexName());
  EXPECT_EQ(base + "_Server_Msg_Terminate", channel.GetTerminateName());
  // A null name leaves the earlier one in place.
  channel.SetName(nullptr);
  EXPECT_EQ(base, channel.GetName());

  vzSocketTable_W32 table;
  table.SetName("ds");
  EXPECT_STREQ("ds_Server_Socket_Mem", table.GetSocketMapName());
  EXPECT_STREQ("ds_Server_Socket_Wait", table.GetSocketWaitName());
  EXPECT_STREQ("ds_Server_Client_Contact", table.GetClientContactName());
}

TEST_F(ChannelTest, SlotsRunOutAndComeBack) {
  vzSocketTable_W32 table;
  int slot = -1;
  for (int i = 0; i < vzChannel::kSocketSlots; ++i) {
    ASSERT_TRUE(table.AcquireSlot(&slot));
    EXPECT_EQ(i, slot);
  }
  // 129 is the answer for a full table. AcquireSlot then fails and leaves its output untouched,
  // which the preset -1 shows.
  EXPECT_EQ(129, table.FindFreeSlot());
  slot = -1;
  EXPECT_FALSE(table.AcquireSlot(&slot));
  EXPECT_EQ(-1, slot);
  // Neither index frees a slot, so the table stays full.
  table.ReleaseSlot(200);
  table.ReleaseSlot(-1);
  EXPECT_EQ(129, table.FindFreeSlot());
  table.ReleaseSlot(5);
  EXPECT_FALSE(table.IsInUse(5));
  // Slot 5 is the only free one, so it must be handed out again.
  ASSERT_TRUE(table.AcquireSlot(&slot));
  EXPECT_EQ(5, slot);
}

TEST(ChannelLayout, FieldsSitWhereTheClientsLookForThem) {
  unsigned char block[vzChannel::kMsgBlockSize] = {};
  vzChannel::WriteInt32(block, vzChannel::kStatusOffset, 455);
  vzChannel::WriteUInt32(block, vzChannel::kProcessIdOffset, 0x01020304u);
  // Low byte first: 455 is 0x1C7, so 0xC7 is stored before 0x01.
  EXPECT_EQ(0xC7, block[0]);
  EXPECT_EQ(0x01, block[1]);
  EXPECT_EQ(0x04, block[1036]);
  EXPECT_EQ(0x01, block[1039]);
  // A text that does not fit is cut to the area and terminated inside it.
  std::string long_text(600, 'x');
  // Of 600 characters 511 are kept, with the terminator at index 511; false reports the cut.
  EXPECT_FALSE(vzChannel::WriteText(block, vzChannel::kReplyOffset, vzChannel::kReplySize,
                                    long_text.c_str()));
  EXPECT_EQ(511u, vzChannel::TextLength(block, vzChannel::kReplyOffset, vzChannel::kReplySize));
  EXPECT_EQ(0, block[vzChannel::kReplyOffset + 511]);
  // The process id written earlier is unchanged, so the cut text did not spill into it.
  EXPECT_EQ(0x04, block[1036]);
}

}  // namespace
