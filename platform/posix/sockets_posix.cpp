// IPv4 TCP sockets and local socket pairs on POSIX.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/ascii.h"
#include "platform/posix/wait_bound_posix.h"

namespace platform {

namespace {

// Takes address and port in host byte order and swaps both here, so callers never handle network
// order: port 80 (0x0050) is stored as the bytes 00 50 on any machine.
sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

void SetError(int* error, int value) {
  if (error) *error = value;
}

// Waits for `events` on the socket; 0 when ready, else an error number
// (ETIMEDOUT for the time-out).
int WaitFor(Socket socket, short events, uint32_t timeout_ms) {
  // poll skips negative descriptors, so without this check a missing socket would look like a
  // time-out rather than EBADF.
  if (socket < 0) return EBADF;
  pollfd p{socket, events, 0};
  const int rc =
      PollUntil(&p, 1, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
                timeout_ms == kSocketWaitForever);
  // An error or hang-up also counts as ready; the caller's next call on the socket then reports
  // what happened.
  if (rc > 0) return (p.revents & POLLNVAL) ? EBADF : 0;
  return rc == 0 ? ETIMEDOUT : errno;
}

// Reads the flags first and changes one bit, so the other status flags survive. On failure errno
// holds the reason.
bool SetBlocking(Socket socket, bool blocking) {
  int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(socket, F_SETFL, flags) == 0;
}

}  // namespace

bool ParseIpv4(const std::string& text, uint32_t* address) {
  in_addr parsed;
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  // At most five digits, as a port is written.
  uint64_t value = 0;
  // The parser gets a C string, which ends at the first NUL; without the search, "80" followed by
  // a NUL and more text could pass as 80.
  if (text.size() > 5 || text.find('\0') != std::string::npos ||
      !ParseWholeNumber(text.c_str(), 0, 65535, &value))
    return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

std::string FormatIpv4(uint32_t address) {
  in_addr a;
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Numeric text is answered without a lookup. Otherwise the first IPv4 address found is used, and
// the list is freed after it has been read.
int ResolveIpv4(const std::string& host, uint32_t* address, std::string* error_text) {
  if (ParseIpv4(host, address)) return 0;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = host.empty() ? EAI_NONAME : ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // The return value is an errno value only for EAI_SYSTEM and otherwise an EAI_ code, which
    // SocketErrorText cannot put into words; error_text is right for both.
    int code = rc == EAI_SYSTEM ? errno : rc;
    if (error_text) *error_text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    // EAI_SYSTEM with errno 0 would otherwise return 0 and pass for success.
    return code != 0 ? code : EAI_FAIL;
  }
  *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return 0;
}

Socket CreateTcpSocket(int* error) {
  Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    SetError(error, errno);
    return kNoSocket;
  }
  SetError(error, 0);
  return s;
}

// With a time-out the socket is made non-blocking, the connection is started, and poll bounds the
// wait. After a failure the socket still belongs to the caller, who must close it.
int ConnectIpv4(Socket socket, uint32_t address, uint16_t port, uint32_t timeout_ms) {
  sockaddr_in sa = MakeAddress(address, port);
  if (timeout_ms == kSocketWaitForever) {
    int rc;
    do {
      rc = ::connect(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  }
  if (!SetBlocking(socket, false)) return errno;
  int result = 0;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    result = errno;
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for instead of being started again.
    if (result == EINPROGRESS || result == EINTR) {
      result = WaitFor(socket, POLLOUT, timeout_ms);
      if (result == 0) {
        socklen_t len = sizeof result;
        // Writable only means that the attempt is over. SO_ERROR tells how it went: 0 when
        // connected, or for instance ECONNREFUSED.
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &result, &len) != 0) result = errno;
      }
    }
  }
  SetBlocking(socket, true);
  return result;
}

int BindIpv4(Socket socket, uint32_t address, uint16_t port) {
  sockaddr_in sa = MakeAddress(address, port);
  return ::bind(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

int ListenSocket(Socket socket, int backlog) {
  return ::listen(socket, backlog) == 0 ? 0 : errno;
}

int LocalPort(Socket socket, uint16_t* port) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return errno;
  // A socket from CreateSocketPair is AF_UNIX and has no port, so it ends here.
  if (sa.sin_family != AF_INET) return EAFNOSUPPORT;
  *port = ntohs(sa.sin_port);
  return 0;
}

// Address reuse must be set before bind, which is where it takes effect. Each step runs only if
// the one before succeeded, so rc keeps the first failure. With port 0 the system picks a free
// port, which LocalPort can then read.
Socket OpenTcpListener(uint32_t address, uint16_t port, int backlog, int* error) {
  Socket s = CreateTcpSocket(error);
  if (s == kNoSocket) return kNoSocket;
  int rc = SetReuseAddress(s, true);
  if (rc == 0) rc = BindIpv4(s, address, port);
  if (rc == 0) rc = ListenSocket(s, backlog);
  if (rc != 0) {
    ::close(s);
    SetError(error, rc);
    return kNoSocket;
  }
  return s;
}

// The time-out starts afresh after each connection that vanished, so the whole call can last
// longer than timeout_ms.
Socket AcceptSocket(Socket listener, uint32_t timeout_ms, int* error) {
  for (;;) {
    int rc = WaitFor(listener, POLLIN, timeout_ms);
    if (rc != 0) {
      SetError(error, rc);
      return kNoSocket;
    }
    Socket s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s >= 0) {
      // Accepted sockets are blocking like every other one made here.
      SetBlocking(s, true);
      SetError(error, 0);
      return s;
    }
    // A connection that went away before it was taken: wait for the next.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
      continue;
    SetError(error, errno);
    return kNoSocket;
  }
}

int SendAll(Socket socket, const void* data, size_t size, size_t* sent) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  int result = 0;
  while (done < size) {
    // send may take only part: of 10 bytes it may accept 6, and the next round offers the last 4.
    // MSG_NOSIGNAL turns the SIGPIPE of a closed connection into EPIPE.
    ssize_t n = ::send(socket, bytes + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (sent) *sent = done;
  return result;
}

int SendAll(Socket socket, const std::string& bytes) {
  return SendAll(socket, bytes.data(), bytes.size());
}

// The time-out bounds each wait, not the whole transfer: with 1000 ms, three waits of 900 ms all
// pass. MSG_DONTWAIT affects single calls, so the socket's own mode stays as it was.
int SendAllWithin(Socket socket, const void* data, size_t size, uint32_t timeout_ms,
                  size_t* sent) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  int result = 0;
  while (done < size) {
    ssize_t n = ::send(socket, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = errno;
      break;
    }
    // The peer's window is full: wait for it to take some of it.
    result = WaitFor(socket, POLLOUT, timeout_ms);
    if (result != 0) break;
  }
  if (sent) *sent = done;
  return result;
}

// Returns the byte count, 0 once the peer has finished sending, or -1 with the reason in *error,
// ETIMEDOUT included.
long ReceiveSome(Socket socket, void* buffer, size_t size, uint32_t timeout_ms, int* error) {
  for (;;) {
    int rc = WaitFor(socket, POLLIN, timeout_ms);
    if (rc != 0) {
      SetError(error, rc);
      return -1;
    }
    ssize_t n = ::recv(socket, buffer, size, MSG_DONTWAIT);
    if (n >= 0) {
      SetError(error, 0);
      return static_cast<long>(n);
    }
    // poll can report data that recv then does not find, so this waits again, with the full
    // time-out.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    SetError(error, errno);
    return -1;
  }
}

int WaitReadable(const Socket* sockets, size_t count, uint32_t timeout_ms, size_t* ready) {
  // The upper limit is the size of the array below.
  if (count == 0 || count > 16) return EINVAL;
  pollfd polls[16];
  for (size_t i = 0; i < count; ++i) polls[i] = pollfd{sockets[i], POLLIN, 0};
  const int rc = PollUntil(polls, static_cast<nfds_t>(count),
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
                           timeout_ms == kSocketWaitForever);
  if (rc == 0) return ETIMEDOUT;
  if (rc < 0) return errno;
  // The first of them that poll tells of.
  size_t i = 0;
  while (i + 1 < count && polls[i].revents == 0) ++i;
  // The scan stops at the last entry untested, since a positive rc means that some entry has
  // events. The lowest index wins, so a later socket is reported only while those before it are
  // quiet.
  if (polls[i].revents & POLLNVAL) return EBADF;
  *ready = i;
  return 0;
}

// Looks without waiting or reading. True also when the peer closed only its sending side, and
// unread data may still be there to receive.
bool PeerHasEnded(Socket socket) {
  pollfd p{socket, POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int ShutdownSocket(Socket socket, ShutdownMode mode) {
  int how = mode == ShutdownMode::Receive ? SHUT_RD : mode == ShutdownMode::Send ? SHUT_WR
                                                                                 : SHUT_RDWR;
  return ::shutdown(socket, how) == 0 ? 0 : errno;
}

int SetLinger(Socket socket, bool on, int seconds) {
  linger l;
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  return ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : errno;
}

void CloseSocket(Socket socket) {
  if (socket != kNoSocket) ::close(socket);
}

// Lingering for zero seconds makes close drop unsent data and reset a TCP connection instead of
// ending it in order.
void ResetSocket(Socket socket) {
  if (socket == kNoSocket) return;
  SetLinger(socket, true, 0);
  ::close(socket);
}

int CloseSocketChecked(Socket socket) {
  if (socket < 0) return EBADF;
  return ::close(socket) == 0 ? 0 : errno;
}

int SetReuseAddress(Socket socket, bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0 ? 0 : errno;
}

// Both ends belong to the caller, and neither output is written on failure.
int CreateSocketPair(Socket* first, Socket* second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
  *first = fds[0];
  *second = fds[1];
  return 0;
}

// Also true when the system itself gave up on a connection, since it uses the same error number.
bool IsTimeoutError(int error) { return error == ETIMEDOUT; }

std::string SocketErrorText(int error) { return std::strerror(error); }

}  // namespace platform
