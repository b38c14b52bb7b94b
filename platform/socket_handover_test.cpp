/*
 * Plays the giving side in the test process against a receiver that is a real second process, with
 * the receivers' names kept in a scratch folder that XDG_RUNTIME_DIR points at. A test sets that
 * variable before it starts a receiver, because the child takes its environment from the fork and
 * both sides must arrive at the same path. The receiver tells its progress in lines of text
 * ("ready", then "socket N" or "error ..."), which the tests read in that order. Other tests bind
 * names themselves to stand for impostors and for receivers that have ended.
 */
#include "platform/socket_handover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sockets.h"
#include "platform/temp_dir.h"
#include "tests/support/testing_child.h"
#include "tests/support/testing_scratch.h"

namespace {

using namespace platform;

// The receiving program, started as a real second process whose standard
// output is one end of a socket pair.
class ReceiverProcess {
 public:
  ReceiverProcess() {
    Socket ours = kNoSocket, theirs = kNoSocket;
    // On failure pid_ stays -1, which the tests catch by requiring a pid above 0.
    if (CreateSocketPair(&ours, &theirs) != 0) return;
    // Built before the fork, so the child has nothing to do but dup2, execl and _exit.
    const std::string program = FolderOf(OwnProgramPath()) + "vmk_handover_receiver";
    pid_ = ::fork();
    // dup2 gives descriptor 1 without the close-on-exec flag, so standard output survives the exec
    // while both ends of the pair are closed by it. If the exec fails, _exit leaves without
    // running the test program's own exit handlers, and Line then gives "".
    if (pid_ == 0) {
      ::dup2(theirs, 1);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // With this copy left open, the end of the child's output would never show here and Line would
    // run into its time-out instead.
    CloseSocket(theirs);
    output_ = ours;
  }
  // Blocks until the program has ended and reaps it, which frees its process id; the watch test
  // relies on that. The check of pid_ matters because waitpid(-1) would wait for any child.
  ~ReceiverProcess() {
    CloseSocket(output_);
    // The program ends on its own within its own bounded waits.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The next line of its output, without the line feed ("" on end or time-out).
  std::string Line() {
    // Reads one byte at a time so that nothing after the line feed is taken from the next line.
    // The 5 seconds apply to each byte, and a line cut short is returned as far as it came.
    std::string line;
    char c = 0;
    int error = 0;
    while (ReceiveSome(output_, &c, 1, 5000, &error) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  Socket output_ = kNoSocket;
};

// Stops at the peer's close and at an error or time-out alike. The close comes only when no
// process holds the far end any more, so callers close their own copy first.
std::string ReadToEnd(Socket s) {
  std::string all;
  char buffer[64];
  int error = 0;
  long n;
  while ((n = ReceiveSome(s, buffer, sizeof buffer, 5000, &error)) > 0) all.append(buffer, n);
  return all;
}

TEST(SocketHandover, ASocketHandedToAnotherProcessCarriesBytesBothWays) {
  vmk_testing::ScratchFolder runtime;
  vmk_testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  ReceiverProcess receiver;
  ASSERT_GT(receiver.pid(), 0);
  ASSERT_EQ("ready", receiver.Line());
  // For process 1234 the name is "vmk-sockets-1234" in the runtime folder.
  EXPECT_EQ(runtime.path() + "/vmk-sockets-" + std::to_string(receiver.pid()),
            SocketHandoverPath(receiver.pid()));

  Socket ours = kNoSocket, handed = kNoSocket;
  ASSERT_EQ(0, CreateSocketPair(&ours, &handed));
  int32_t number = -1;
  std::string error;
  ASSERT_TRUE(HandOverSocket(handed, receiver.pid(), 5000, &number, &error)) << error;
  // The number counts in the receiver's descriptor table, so it is compared with what the receiver
  // prints and not with `handed`.
  EXPECT_EQ("socket " + std::to_string(number), receiver.Line());
  // Only the other process's copy is left at the far end.
  CloseSocket(handed);
  ASSERT_EQ(0, SendAll(ours, std::string("hello\n")));
  EXPECT_EQ("got:hello\n", ReadToEnd(ours));
  CloseSocket(ours);
}

// The giver learns which process took the socket: a watch on that very
// process, which tells its end also once its id is another process's.
TEST(SocketHandover, TheGiverGetsAWatchOnTheVeryProcessThatTookTheSocket) {
  vmk_testing::ScratchFolder runtime;
  vmk_testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  std::unique_ptr<ProcessWatch> watch;
  // Kept outside the block because the id is needed after the receiver object is gone.
  pid_t pid = -1;
  {
    ReceiverProcess receiver;
    ASSERT_GT(receiver.pid(), 0);
    ASSERT_EQ("ready", receiver.Line());
    pid = receiver.pid();
    Socket ours = kNoSocket, handed = kNoSocket;
    ASSERT_EQ(0, CreateSocketPair(&ours, &handed));
    int32_t number = -1;
    std::string error;
    ASSERT_TRUE(HandOverSocket(handed, pid, 5000, &number, &error, nullptr, nullptr, &watch))
        << error;
    ASSERT_TRUE(watch);
    EXPECT_EQ(pid, watch->pid());
    // Asked before the line is sent, while the receiver still has its exchange ahead of it.
    EXPECT_FALSE(watch->Ended());
    CloseSocket(handed);
    ASSERT_EQ(0, SendAll(ours, std::string("bye\n")));
    EXPECT_EQ("got:bye\n", ReadToEnd(ours));
    CloseSocket(ours);
  }  // the receiver has ended and is reaped
  EXPECT_TRUE(watch->Ended());
  // The sleep bounds the child's life should an assertion leave the test before the kill below.
  pid_t heir = vmk_testing::ForkWithProcessId(pid, [] {
    ::sleep(5);
    return 0;
  });
  if (heir < 0) GTEST_SKIP() << "the process id " << pid << " was not given out again";
  EXPECT_TRUE(watch->Ended()) << "the watch took the next process with the id for its own";
  // Two watches on the same number now disagree: the first still means the ended receiver, this
  // one the running heir.
  auto again = ProcessWatch::Open(heir);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Ended());
  ::kill(heir, SIGKILL);
  ::waitpid(heir, nullptr, 0);
  EXPECT_TRUE(again->Ended());
  // The heir is reaped, so no process has the id and there is nothing to open.
  EXPECT_FALSE(ProcessWatch::Open(pid));
}

TEST(SocketHandover, AListenerOfAnotherProcessIsRefusedBeforeAnythingMoves) {
  vmk_testing::ScratchFolder runtime;
  vmk_testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  // This process listens under the name of its parent, as an impostor would.
  const pid_t other = ::getppid();
  const std::string path = SocketHandoverPath(other);
  Socket impostor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts out zeroed and the last byte is never written, so the path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(0, ::bind(impostor, reinterpret_cast<sockaddr*>(&address), sizeof address));
  // The backlog lets the giver's connect succeed before anyone accepts, so a single thread can
  // play both sides and accept afterwards.
  ASSERT_EQ(0, ::listen(impostor, 4));

  Socket ours = kNoSocket, handed = kNoSocket;
  ASSERT_EQ(0, CreateSocketPair(&ours, &handed));
  int32_t number = -1;
  std::string error;
  HandOverFailure failure = HandOverFailure::kNone;
  EXPECT_FALSE(HandOverSocket(handed, other, 5000, &number, &error, &failure));
  EXPECT_EQ(-1, number);
  EXPECT_EQ(HandOverFailure::kReceiver, failure);
  EXPECT_NE(std::string::npos, error.find("not process " + std::to_string(other))) << error;

  // The impostor's connection closed without a byte or a descriptor.
  Socket taken = AcceptSocket(impostor, 5000);
  ASSERT_NE(kNoSocket, taken);
  char byte;
  // Room for exactly one descriptor, aligned as the control message header needs. Had one been
  // passed, CMSG_FIRSTHDR would find it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec io{&byte, 1};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // 0 is the end of the stream: the giver closed its connection without sending even the byte that
  // would carry a descriptor.
  EXPECT_EQ(0, ::recvmsg(taken, &message, 0));
  EXPECT_EQ(nullptr, CMSG_FIRSTHDR(&message));
  CloseSocket(taken);
  CloseSocket(impostor);

  // Nobody listening, no process, no socket: refused as well.
  EXPECT_FALSE(HandOverSocket(handed, 999999, 100, &number, &error));
  EXPECT_FALSE(HandOverSocket(kNoSocket, other, 100, &number, &error));
  CloseSocket(ours);
  CloseSocket(handed);
}

TEST(SocketHandover, NothingMovesOnceTheGiverNoLongerMeansTheReceiver) {
  vmk_testing::ScratchFolder runtime;
  vmk_testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  ReceiverProcess receiver;
  ASSERT_GT(receiver.pid(), 0);
  ASSERT_EQ("ready", receiver.Line());
  Socket ours = kNoSocket, handed = kNoSocket;
  ASSERT_EQ(0, CreateSocketPair(&ours, &handed));
  int32_t number = -1;
  std::string error;
  HandOverFailure failure = HandOverFailure::kNone;
  bool asked = false;
  // The callback is asked only once the receiver is known to be the right one, so `asked` shows
  // that the refusal came from its answer and not from an earlier step.
  EXPECT_FALSE(HandOverSocket(handed, receiver.pid(), 5000, &number, &error, &failure, [&] {
    asked = true;
    return false;
  }));
  EXPECT_TRUE(asked);
  EXPECT_EQ(HandOverFailure::kWithdrawn, failure);
  EXPECT_EQ(-1, number);
  // Position 0 means that the line begins with "error ".
  EXPECT_EQ(0u, receiver.Line().find("error ")) << "the receiver got no socket";
  CloseSocket(ours);
  CloseSocket(handed);
}

// A name bound by this process under a given process id.
void BindReceiverName(int32_t pid) {
  // Closing a bound local socket does not remove its name, so this leaves what a killed receiver
  // would.
  Socket named = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SocketHandoverPath(pid).c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(0, ::bind(named, reinterpret_cast<sockaddr*>(&address), sizeof address));
  CloseSocket(named);
}

TEST(SocketHandover, TheNamesOfEndedReceiversAreRemoved) {
  vmk_testing::ScratchFolder runtime;
  vmk_testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  pid_t ended = ::fork();
  // Ends at once and is reaped below, so the id belongs to no process when the names are cleared.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const pid_t alive = ::getppid();
  BindReceiverName(ended);
  BindReceiverName(alive);
  // Has the receivers' prefix but no process id after it, so the clearing must pass it over.
  const std::string other = runtime.path() + "/vmk-sockets-notanumber";
  vmk_testing::WriteFileBytes(other, "not a receiver");
  RemoveEndedReceivers();
  EXPECT_FALSE(PathExists(SocketHandoverPath(ended)));
  EXPECT_TRUE(PathExists(SocketHandoverPath(alive))) << "its process runs";
  EXPECT_TRUE(PathExists(other));
  // A receiver that starts clears the names of ended ones too.
  BindReceiverName(ended);
  auto receiver = SocketReceiver::Listen();
  ASSERT_TRUE(receiver);
  EXPECT_FALSE(PathExists(SocketHandoverPath(ended)));
  ::unlink(SocketHandoverPath(alive).c_str());
}

TEST(SocketHandover, ReceiverNameFollowsTheRuntimeFolderAndGoesWithIt) {
  vmk_testing::ScratchFolder runtime;
  std::string path;
  {
    vmk_testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
    path = SocketHandoverPath(::getpid());
    // A file of another kind under the name is left alone and refused.
    vmk_testing::WriteFileBytes(path, "not a socket");
    std::string error;
    EXPECT_FALSE(SocketReceiver::Listen(&error));
    EXPECT_NE(std::string::npos, error.find("not a socket")) << error;
    // The delete succeeds only if the refused Listen left the file in place.
    ASSERT_TRUE(DeleteFile(path));
    // A socket name left by an earlier process with the same id is replaced.
    Socket stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, ::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address));
    CloseSocket(stale);
    auto receiver = SocketReceiver::Listen(&error);
    ASSERT_TRUE(receiver) << error;
    EXPECT_EQ(path, receiver->path());
    // Nobody connects, so the wait runs out after 20 ms.
    EXPECT_EQ(kNoSocket, receiver->Receive(20, &error));
    EXPECT_FALSE(error.empty());
  }
  // The receiver went with the block and took its name along; `path` is absolute, so the restored
  // environment does not matter here.
  EXPECT_FALSE(PathExists(path));
  // Without the variable the name falls back to the per-user temporary folder, whose path already
  // ends in a slash.
  vmk_testing::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(TemporaryFolder() + "vmk-sockets-7", SocketHandoverPath(7));
}

}  // namespace
