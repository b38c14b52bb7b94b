// Socket hand-over between processes of one user: the descriptor travels as
// SCM_RIGHTS over a local stream socket, and the receiver answers with the
// number it has in its own process (four bytes, the machine's byte order).
// Both ends check who is on the other side with SO_PEERCRED before anything
// moves: the giver wants the process it was asked for under its own user,
// the receiver wants its own user.
#include "platform/socket_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/private_dir_posix.h"
#include "platform/posix/process_watch_posix.h"

namespace platform {

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string SystemText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

bool PeerCredentials(Socket socket, ucred* credentials) {
  socklen_t size = sizeof *credentials;
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, credentials, &size) == 0 &&
         size == sizeof *credentials;
}

// 0 when the socket is readable within the time-out, else an error number.
int WaitReadable(Socket socket, uint32_t timeout_ms) {
  pollfd p{socket, POLLIN, 0};
  int wait = timeout_ms == kSocketWaitForever ? -1 : static_cast<int>(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : timeout_ms);
  for (;;) {
    int rc = ::poll(&p, 1, wait);
    if (rc > 0) return 0;
    if (rc == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// One byte of data with room for one descriptor beside it.
struct DescriptorMessage {
  char mark = 0;
  iovec io{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  DescriptorMessage() {
    io.iov_base = &mark;
    io.iov_len = 1;
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

namespace {

const char kReceiverPrefix[] = "vmk-sockets-";

// The process id of a receiver's name, or 0 when the name is none.
int32_t ReceiverOf(const char* name) {
  const size_t prefix = sizeof kReceiverPrefix - 1;
  if (std::strncmp(name, kReceiverPrefix, prefix) != 0 || name[prefix] == '\0') return 0;
  long pid = 0;
  for (const char* c = name + prefix; *c; ++c) {
    if (*c < '0' || *c > '9' || pid > 0x7FFFFFFF / 10) return 0;
    pid = pid * 10 + (*c - '0');
  }
  return static_cast<int32_t>(pid);
}

// A socket of this user at `path`: its inode, else 0.
ino_t OwnSocket(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return 0;
  return st.st_ino;
}

}  // namespace

std::string SocketHandoverPath(int32_t pid, std::string* error) {
  std::string folder = PrivateFolder(error);
  if (folder.empty()) return std::string();
  return folder + kReceiverPrefix + std::to_string(pid);
}

void RemoveEndedReceivers() {
  const std::string folder = PrivateFolder();
  if (folder.empty()) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    int32_t pid = ReceiverOf(entry->d_name);
    if (pid <= 0) continue;
    const std::string path = folder + entry->d_name;
    ino_t before = OwnSocket(path);
    // The name goes only while it is the same socket and its process has
    // ended: a new process with that id makes a name of its own.
    if (before != 0 && ::kill(pid, 0) != 0 && errno == ESRCH && OwnSocket(path) == before)
      ::unlink(path.c_str());
  }
  ::closedir(dir);
}

SocketReceiver::SocketReceiver(Socket listener, std::string path, int wake_read, int wake_write)
    : listener_(listener), path_(std::move(path)), wake_read_(wake_read), wake_write_(wake_write) {}

SocketReceiver::~SocketReceiver() {
  CloseSocket(listener_);
  ::unlink(path_.c_str());
  ::close(wake_read_);
  ::close(wake_write_);
}

void SocketReceiver::Interrupt() {
  const char mark = 1;
  while (::write(wake_write_, &mark, 1) < 0 && errno == EINTR) {
  }
}

std::unique_ptr<SocketReceiver> SocketReceiver::Listen(std::string* error) {
  RemoveEndedReceivers();
  std::string refused;
  const std::string path = SocketHandoverPath(static_cast<int32_t>(::getpid()), &refused);
  sockaddr_un address;
  if (!MakeAddress(path, &address)) {
    SetError(error, path.empty() ? refused : "no usable folder for the socket name: " + path);
    return nullptr;
  }
  // A name left by an earlier process with the same id goes, but only when
  // it is a socket of our own.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      SetError(error, path + " exists and is not a socket of this user");
      return nullptr;
    }
    ::unlink(path.c_str());
  }
  Socket listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    SetError(error, SystemText("socket"));
    return nullptr;
  }
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 4) != 0) {
    SetError(error, SystemText(path.c_str()));
    ::close(listener);
    ::unlink(path.c_str());
    return nullptr;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    SetError(error, SystemText("pipe"));
    ::close(listener);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<SocketReceiver>(new SocketReceiver(listener, path, wake[0], wake[1]));
}

Socket SocketReceiver::Receive(uint32_t timeout_ms, std::string* error) {
  pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
  int wait = timeout_ms == kSocketWaitForever
                 ? -1
                 : static_cast<int>(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : timeout_ms);
  int rc;
  do {
    rc = ::poll(waits, 2, wait);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) {
    SetError(error, rc == 0 ? std::string("no socket arrived in time") : SystemText("poll"));
    return kNoSocket;
  }
  if (waits[1].revents != 0) {
    SetError(error, "interrupted");
    return kNoSocket;
  }
  // Non-blocking: a giver that went away meanwhile must not hold us up.
  Socket giver = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (giver < 0) {
    SetError(error, errno == EAGAIN || errno == EWOULDBLOCK ? std::string("the giver went away")
                                                            : SystemText("accept"));
    return kNoSocket;
  }
  ucred peer;
  if (!PeerCredentials(giver, &peer) || peer.uid != ::geteuid()) {
    SetError(error, "refused a socket from another user");
    ::close(giver);
    return kNoSocket;
  }
  rc = WaitReadable(giver, timeout_ms);
  if (rc != 0) {
    SetError(error, rc == ETIMEDOUT ? "no socket arrived in time" : std::strerror(rc));
    ::close(giver);
    return kNoSocket;
  }
  DescriptorMessage message;
  ssize_t n;
  do {
    n = ::recvmsg(giver, &message.header, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  Socket received = kNoSocket;
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&message.header) : nullptr; c;
       c = CMSG_NXTHDR(&message.header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(&received, CMSG_DATA(c), sizeof(int));
      break;
    }
  }
  if (received == kNoSocket || (message.header.msg_flags & MSG_CTRUNC)) {
    SetError(error, "the giver sent no socket");
    CloseSocket(received);
    ::close(giver);
    return kNoSocket;
  }
  int32_t number = received;
  if (SendAll(giver, &number, sizeof number) != 0) {
    SetError(error, "cannot tell the giver the socket's number");
    ::close(received);
    ::close(giver);
    return kNoSocket;
  }
  ::close(giver);
  return received;
}

namespace {

// How often a giver that waits for the receiver's answer asks whether the
// socket is still meant for it.
constexpr uint32_t kStillMeantLookMs = 100;

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5 and later; older headers lack the name
#endif

// A watch on the process at the other end of the connected local socket:
// the one that made the listener, named by the kernel itself; where the
// kernel cannot give that, the process that runs under its id now (the peer
// is connected, so it runs).
std::unique_ptr<ProcessWatch> WatchPeer(Socket channel, int32_t pid) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(channel, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 &&
      size == sizeof pidfd && pidfd >= 0)
    return AdoptProcessHandle(pidfd, pid);
  return ProcessWatch::Open(pid);
}

}  // namespace

bool HandOverSocket(Socket socket, int32_t pid, uint32_t timeout_ms,
                    int32_t* descriptor_in_receiver, std::string* error,
                    HandOverFailure* failure, const std::function<bool()>& still_meant,
                    std::unique_ptr<ProcessWatch>* receiver) {
  HandOverFailure ignored = HandOverFailure::kNone;
  if (failure == nullptr) failure = &ignored;
  *failure = HandOverFailure::kReceiver;
  if (socket == kNoSocket || pid <= 0) {
    SetError(error, "no socket or no process to hand it to");
    return false;
  }
  std::string refused;
  const std::string path = SocketHandoverPath(pid, &refused);
  sockaddr_un address;
  if (!MakeAddress(path, &address)) {
    SetError(error, "no usable socket name for process " + std::to_string(pid) +
                        (path.empty() ? ": " + refused : std::string()));
    return false;
  }
  // Non-blocking, so that a listener that takes no connections cannot hold
  // the giver up; every wait below is bounded.
  Socket channel = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (channel < 0) {
    SetError(error, SystemText("socket"));
    return false;
  }
  int rc;
  do {
    rc = ::connect(channel, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    SetError(error, SystemText(path.c_str()));
    ::close(channel);
    return false;
  }
  ucred peer;
  if (!PeerCredentials(channel, &peer) || peer.pid != pid || peer.uid != ::geteuid()) {
    SetError(error, "the listener at " + path + " is process " + std::to_string(peer.pid) +
                        " of user " + std::to_string(peer.uid) + ", not process " +
                        std::to_string(pid) + " of this user");
    ::close(channel);
    return false;
  }
  // From here on the receiver is the one asked for.
  std::unique_ptr<ProcessWatch> watch = receiver ? WatchPeer(channel, pid) : nullptr;
  const auto withdrawn = [&] {
    *failure = HandOverFailure::kWithdrawn;
    SetError(error, "process " + std::to_string(pid) + " is no longer meant to have the socket");
    ::close(channel);
    return false;
  };
  if (still_meant && !still_meant()) return withdrawn();
  *failure = HandOverFailure::kPassing;
  DescriptorMessage message;
  message.mark = 'S';
  cmsghdr* c = CMSG_FIRSTHDR(&message.header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &socket, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(channel, &message.header, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    SetError(error, SystemText("sendmsg"));
    ::close(channel);
    return false;
  }
  int32_t number = -1;
  size_t got = 0;
  uint32_t waited_ms = 0;
  while (got < sizeof number) {
    // In slices, so that a giver that no longer means it stops waiting.
    uint32_t slice = timeout_ms - waited_ms;
    if (still_meant && slice > kStillMeantLookMs) slice = kStillMeantLookMs;
    int receive_error = 0;
    long part = ReceiveSome(channel, reinterpret_cast<char*>(&number) + got, sizeof number - got,
                            slice, &receive_error);
    if (part < 0 && IsTimeoutError(receive_error) && (waited_ms += slice) < timeout_ms) {
      if (!still_meant || still_meant()) continue;
      return withdrawn();
    }
    if (part <= 0) {
      SetError(error, part == 0 ? "the receiver ended without naming the socket"
                                : "no answer from the receiver: " + SocketErrorText(receive_error));
      ::close(channel);
      return false;
    }
    got += static_cast<size_t>(part);
  }
  ::close(channel);
  if (number < 0) {
    SetError(error, "the receiver named no socket");
    return false;
  }
  if (descriptor_in_receiver) *descriptor_in_receiver = number;
  if (receiver) *receiver = std::move(watch);
  *failure = HandOverFailure::kNone;
  return true;
}

}  // namespace platform
