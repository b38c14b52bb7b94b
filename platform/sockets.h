// TCP sockets over IPv4 and local socket pairs.
//
// Every descriptor made here is closed on exec, so a started program never
// inherits one. "No socket" is kNoSocket (-1), never 0. Calls return 0 on
// success or the system's error number; a receive that waits longer than
// its time-out fails with an error for which IsTimeoutError is true.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using Socket = int;
constexpr Socket kNoSocket = -1;

// No limit on a wait.
constexpr uint32_t kSocketWaitForever = 0xFFFFFFFFu;

// IPv4 addresses in host byte order (127.0.0.1 is 0x7F000001).
constexpr uint32_t kIpv4Any = 0;
constexpr uint32_t kIpv4Loopback = 0x7F000001u;

// A dotted address is taken as it is; any other name is looked up and its
// first IPv4 address returned. 0 on success, else a non-zero code that
// `error_text` (optional) describes.
int ResolveIpv4(const std::string& host, uint32_t* address, std::string* error_text = nullptr);
// "a.b.c.d"; false (address untouched) for anything else.
bool ParseIpv4(const std::string& text, uint32_t* address);
std::string FormatIpv4(uint32_t address);
// A port number written in decimal digits alone, 0 to 65535 (as a program's
// argument gives it); false (port untouched) for anything else.
bool ParsePort(const std::string& text, uint16_t* port);

// A new IPv4 stream socket; kNoSocket with `error` set on failure.
Socket CreateTcpSocket(int* error = nullptr);
// Connects, waiting at most `timeout_ms` (kSocketWaitForever: as long as the
// system does). The socket is left blocking.
int ConnectIpv4(Socket socket, uint32_t address, uint16_t port,
                uint32_t timeout_ms = kSocketWaitForever);
// Binds to the address and port; port 0 lets the system pick one.
int BindIpv4(Socket socket, uint32_t address, uint16_t port);
int ListenSocket(Socket socket, int backlog);
// The port a bound socket has (what the system picked for port 0).
int LocalPort(Socket socket, uint16_t* port);
// A listening socket on the address and port, with the address reusable at
// once after an earlier listener closed (for peers on fixed ports).
Socket OpenTcpListener(uint32_t address, uint16_t port, int backlog, int* error = nullptr);
// Waits at most `timeout_ms` for one connection; kNoSocket with `error` set
// (a time-out among them) otherwise.
Socket AcceptSocket(Socket listener, uint32_t timeout_ms = kSocketWaitForever,
                    int* error = nullptr);

// Sends every byte (a closed peer is an error, never a signal). `sent`
// (optional) receives how many bytes went out before a failure.
int SendAll(Socket socket, const void* data, size_t size, size_t* sent = nullptr);
int SendAll(Socket socket, const std::string& bytes);
// As SendAll, but each wait for the peer to take more bytes lasts at most
// `timeout_ms`: a peer that stops reading makes the send fail with a
// time-out error instead of holding it for ever.
int SendAllWithin(Socket socket, const void* data, size_t size, uint32_t timeout_ms,
                  size_t* sent = nullptr);
// Receives what has arrived, at most `size` bytes, waiting at most
// `timeout_ms`: the count (> 0), 0 when the peer closed the connection, or
// -1 with `error` set.
long ReceiveSome(Socket socket, void* buffer, size_t size, uint32_t timeout_ms, int* error);

// Waits at most `timeout_ms` until one of the sockets has something to read
// (data, or the peer's end); `ready` receives the lowest such index. 0 on
// success, else an error number (a time-out among them).
int WaitReadable(const Socket* sockets, size_t count, uint32_t timeout_ms, size_t* ready);

// True when the peer has ended its side of the connection (closed it, shut
// down its sending, or reset it), also while bytes it sent before are still
// unread. Does not wait.
bool PeerHasEnded(Socket socket);

enum class ShutdownMode { Receive, Send, Both };
int ShutdownSocket(Socket socket, ShutdownMode mode);
// Linger on close: on with the given seconds, or off.
int SetLinger(Socket socket, bool on, int seconds);
// Closes; kNoSocket is ignored.
void CloseSocket(Socket socket);
// Closes at once with a reset, whatever linger is set: the bytes the peer
// has not taken yet are dropped rather than waited on. For a connection
// whose exchange failed. kNoSocket is ignored.
void ResetSocket(Socket socket);
// Closes and gives 0 or the system's error number. kNoSocket closes
// nothing and gives the error of a descriptor that is not open.
int CloseSocketChecked(Socket socket);
// Lets a listening socket bind its port while connections of an earlier one
// on that port are still winding down; a port that another socket listens
// on stays refused.
int SetReuseAddress(Socket socket, bool on);

// Two connected local stream sockets.
int CreateSocketPair(Socket* first, Socket* second);

bool IsTimeoutError(int error);
// The system's text for an error number.
std::string SocketErrorText(int error);

}  // namespace platform
