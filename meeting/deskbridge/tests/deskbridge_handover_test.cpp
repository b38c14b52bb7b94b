// Sockets that the service hands over to a client that is no longer there:
// a client that gives up or is killed after the hand-over, before it reads
// its reply, and a requester that dies before the hand-over while a new
// process gets its process id. No slot, socket or descriptor is left behind,
// and nothing reaches a process that did not ask.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "meeting/deskbridge/tests/ds_run.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "platform/named_objects.h"
#include "platform/socket_handover.h"
#include "tests/peers/broker.h"
#include "tests/support/testing_child.h"
#include "tests/support/testing_wait.h"

namespace {

using vmk_peers::Reply;
using Clock = std::chrono::steady_clock;

class DeskbridgeHandOver : public DeskbridgeHeldRun {
 protected:
  // A connect that is answered, with slot 0, and its disconnect while its
  // client still runs.
  void ConnectAndDisconnectOnSlotZero() {
    Program holder;
    ClientResult r = StartHolder({"--exchange", "ping", "operation=connect", "alias=bob"}, &holder);
    EXPECT_EQ(200, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.reply.find("&offset=0&")) << r.reply;
    EXPECT_EQ(r.socket, r.array);
    EXPECT_EQ("ping", r.received);
    ClientResult closed = Client({"operation=disconnect", "offset=0", "alias=bob"});
    EXPECT_EQ(200, closed.status) << closed.output;
  }

  // A connect whose client is stopped while the broker holds its reply to
  // `page`; once the client is stopped, the broker answers.
  void StartAConnectStoppedAt(const std::string& page, Program* client) {
    broker_holding_.Hold(page);
    ASSERT_TRUE(StartClient({"operation=connect", "alias=bob"}, client));
    ASSERT_TRUE(broker_holding_.Holds(10000));
    kill(client->pid(), SIGSTOP);
    broker_holding_.Release();
  }
};

// The leave that a disconnect of the fixture's desktop tells the broker.
const std::string kLeave = std::string("/omno/SharedDesktopLeave.jsp?") + kRunIdentifiers +
                           "&alias=bob&shareddesktopname=desk&shareddesktopsid=42";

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
      // The join was told: so is the leave, as a disconnect tells it.
      EXPECT_TRUE(BrokerAskedWithin("SharedDesktopLeave", 2 * round + (killed ? 12 : 2), 10000))
          << "round " << round;
      EXPECT_EQ(kLeave, LastBrokerTarget()) << "round " << round;
      ConnectAndDisconnectOnSlotZero();
      if (HasFailure()) return;
    }
  }
  EXPECT_EQ(descriptors, OpenDescriptors(host_.pid()));
}

// A client that ends after it has taken its reply, before it closes its slot
// (killed, or ended by itself): the service closes its slot as a disconnect
// does, when the next client needs a slot and, without one, within seconds;
// the broker is told of the leave of a joined desktop. The slot stays the
// ended client's: the next clients take the lowest free slot, and only when
// none is free the lowest slot of an ended client. Far more such clients
// than there are slots are all served.
TEST_F(DeskbridgeHandOver, TheSlotOfAClientThatHasEndedIsClosedAndTakenAgainOnlyWhenNoneIsFree) {
  ConnectAndDisconnectOnSlotZero();
  const int descriptors = OpenDescriptors(host_.pid());
  ASSERT_GT(descriptors, 0);
  size_t leaves = BrokerAsked("SharedDesktopLeave");
  struct Way {
    const char* what;
    const char* operation;
    bool killed;  // else it ends by itself
  };
  const Way ways[] = {{"a joined desktop, killed", "operation=connect", true},
                      {"a joined desktop, ended", "operation=connect", false},
                      {"a hosted one, killed", "operation=host", true}};
  // The slots of the clients that have ended; none is given back here.
  std::vector<bool> ended(vzChannel::kSocketSlots, false);
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    const bool joined = std::string(way.operation) == "operation=connect";
    const int rounds = way.killed ? 2 * vzChannel::kSocketSlots + 4 : 3;
    for (int round = 0; round < rounds; ++round) {
      // The lowest free slot, else the lowest of an ended client (0).
      const auto free = std::find(ended.begin(), ended.end(), false);
      const int expected = free == ended.end() ? 0 : static_cast<int>(free - ended.begin());
      Program holder;
      std::vector<std::string> args = {way.operation, "alias=bob", "port=0"};
      if (!way.killed) args.insert(args.begin(), {"--timeout", "100"});
      ClientResult r = StartHolder(args, &holder);
      ASSERT_EQ(200, r.status) << "round " << round << ": " << r.output;
      ASSERT_NE(std::string::npos, r.reply.find("&offset=" + std::to_string(expected) + "&"))
          << "round " << round << ": " << r.reply;
      if (way.killed) {
        holder.Stop(SIGKILL, 10000);
      } else {
        EXPECT_EQ(0, holder.Wait(10000));
      }
      ended[expected] = true;
      if (joined) ++leaves;
    }
    // Without another client: within seconds.
    EXPECT_TRUE(SlotClosed(0)) << "entry " << ArrayEntry(0);
    EXPECT_TRUE(BrokerAskedWithin("SharedDesktopLeave", leaves, 10000));
    EXPECT_EQ(leaves, BrokerAsked("SharedDesktopLeave"));
    if (joined) {
      EXPECT_EQ(kLeave, LastBrokerTarget());
    }
  }
  EXPECT_EQ(descriptors, OpenDescriptors(host_.pid()));
}

// Client A holds a slot and ends (its hold runs out, or it is killed); the
// service closes A's slot and tells A's leave. Client B connects next. Then
// A's own close comes late, from another process, as a user sends it: it is
// answered as if A's slot still held its socket, releases A's slot, and
// neither touches B's slot nor tells A's leave a second time. B's socket
// stays open, B's own disconnect closes it, and A's slot is free again.
TEST_F(DeskbridgeHandOver, ALateCloseOfAnEndedClientsSlotClosesNoOtherClientsSlot) {
  struct LateClose {
    const char* what;
    const char* operation;  // of A
    bool killed;            // else A's hold runs out
    const char* close;      // A's late close
  };
  const LateClose cases[] = {
      {"a join whose hold ran out", "operation=connect", false, "operation=disconnect"},
      {"a join killed", "operation=connect", true, "operation=disconnect"},
      {"a host killed", "operation=host", true, "operation=stophosting"},
  };
  for (const LateClose& c : cases) {
    SCOPED_TRACE(c.what);
    const bool joined = std::string(c.operation) == "operation=connect";
    size_t leaves = BrokerAsked("SharedDesktopLeave");
    Program a;
    std::vector<std::string> args = {c.operation, "alias=bob", "port=0"};
    if (!c.killed) args.insert(args.begin(), {"--timeout", "300"});
    ClientResult held = StartHolder(args, &a);
    ASSERT_EQ(200, held.status) << held.output;
    ASSERT_NE(std::string::npos, held.reply.find("&offset=0&")) << held.reply;
    if (c.killed) {
      a.Stop(SIGKILL, 10000);
    } else {
      EXPECT_EQ(0, a.Wait(10000));
    }
    EXPECT_TRUE(SlotClosed(0)) << "entry " << ArrayEntry(0);
    if (joined) ++leaves;
    EXPECT_TRUE(BrokerAskedWithin("SharedDesktopLeave", leaves, 10000));

    Program b;
    ClientResult second =
        StartHolder({"--exchange", "ping", "operation=connect", "alias=carol"}, &b);
    ASSERT_EQ(200, second.status) << second.output;
    EXPECT_EQ("ping", second.received);
    ASSERT_NE(std::string::npos, second.reply.find("&offset=1&"))
        << "the slot of the ended client went to another: " << second.reply;
    const int32_t entry = ArrayEntry(1);

    ClientResult late = Client({c.close, "offset=0", "alias=bob"});
    EXPECT_EQ(200, late.status) << late.output;
    EXPECT_EQ("success!\n\n", late.reply);
    EXPECT_EQ(entry, ArrayEntry(1)) << "the late close closed the next client's slot";
    // The service tells the leave before it answers: any second one of A's
    // would be there by now.
    ClientResult own = Client({"operation=disconnect", "offset=1", "alias=carol"});
    EXPECT_EQ(200, own.status) << own.output;
    EXPECT_EQ("success!\n\n", own.reply);
    EXPECT_EQ(leaves + 1, BrokerAsked("SharedDesktopLeave")) << "a leave was told twice";
    EXPECT_NE(std::string::npos, LastBrokerTarget().find("&alias=carol&")) << LastBrokerTarget();
    EXPECT_EQ(-1, ArrayEntry(1));
    b.Stop(SIGKILL, 10000);
    // A's slot came back.
    ConnectAndDisconnectOnSlotZero();
    if (HasFailure()) break;
  }
}

// A client stopped after its hand-over, before it took its reply: the
// service waits its while, counts the reply as delivered and serves on;
// once the client is killed, its slot is closed, and given back at the
// disconnect that may still come for it.
TEST_F(DeskbridgeHandOver, AClientStoppedAfterItsHandOverAndKilledLaterGivesItsSlotBack) {
  Program client;
  ASSERT_NO_FATAL_FAILURE(StartAConnectStoppedAt("SharedDesktopJoin", &client));
  // Longer than the service waits for a client to take its reply.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  client.Stop(SIGKILL, 10000);
  EXPECT_TRUE(SlotClosed(0)) << "entry " << ArrayEntry(0);
  EXPECT_TRUE(BrokerAskedWithin("SharedDesktopLeave", 1, 10000));
  EXPECT_EQ(kLeave, LastBrokerTarget());
  EXPECT_EQ(200, Client({"operation=disconnect", "offset=0", "alias=bob"}).status);
  EXPECT_EQ(1u, BrokerAsked("SharedDesktopLeave"));
  ConnectAndDisconnectOnSlotZero();
}

// A stop of the host while the service hands a socket over to a client that
// is stopped: the wait ends at once, the slot is closed and freed, and the
// host ends.
TEST_F(DeskbridgeHandOver, AStopWhileTheHandOverWaitsOnAStoppedClientEndsItAtOnce) {
  Program client;
  ASSERT_NO_FATAL_FAILURE(StartAConnectStoppedAt("SharedDesktopHostRequest", &client));
  // The service has connected and hands the socket over now.
  ASSERT_TRUE(Logged("Connected to vnc site"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = Clock::now();
  EXPECT_EQ(0, StopHost()) << host_.Errors();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(-1, ArrayEntry(0)) << "the slot was not closed";
  // The client, resumed, learns that the service has ended.
  kill(client.pid(), SIGCONT);
  EXPECT_EQ(3, client.Wait(20000)) << client.Output() << client.Errors();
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
