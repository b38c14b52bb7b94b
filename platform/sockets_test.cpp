/*
 * Exercises the socket calls inside one process, over socket pairs and loopback TCP connections,
 * and the parsing of addresses and ports from tables of cases. Mostly one thread holds both ends,
 * which works because small sends fit the system's buffers and a listener's backlog completes a
 * connection before it is accepted. Only the loopback server test runs its accepting side on a
 * second thread.
 */
#include "platform/sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

using namespace platform;

// Needs an open socket: the -1 of a failed fcntl has the flag's bit set and would read as true.
bool ClosedOnExec(Socket s) { return (::fcntl(s, F_GETFD) & FD_CLOEXEC) != 0; }

// Gathers until at least `size` bytes are there, since a stream may deliver "ping" as "pi" and
// "ng". One read can take up to 256 bytes, so the result may be longer than asked; it is shorter
// when the peer closes or a wait times out.
std::string ReceiveExactly(Socket s, size_t size) {
  std::string got;
  char buffer[256];
  while (got.size() < size) {
    int error = 0;
    long n = ReceiveSome(s, buffer, sizeof buffer, 5000, &error);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

TEST(Sockets, PairCarriesBytesBothWaysAndReportsTheClose) {
  Socket a = kNoSocket, b = kNoSocket;
  ASSERT_EQ(0, CreateSocketPair(&a, &b));
  EXPECT_TRUE(ClosedOnExec(a) && ClosedOnExec(b));
  ASSERT_EQ(0, SendAll(a, std::string("ping")));
  EXPECT_EQ("ping", ReceiveExactly(b, 4));
  ASSERT_EQ(0, SendAll(b, std::string("pong!")));
  EXPECT_EQ("pong!", ReceiveExactly(a, 5));

  // Ends only one direction; `a` stays open, so the 0 below comes from the shutdown and not from a
  // close.
  ASSERT_EQ(0, ShutdownSocket(a, ShutdownMode::Send));
  char c;
  int error = -1;
  EXPECT_EQ(0, ReceiveSome(b, &c, 1, 5000, &error)) << "the end of the stream";
  CloseSocket(a);
  CloseSocket(b);
}

TEST(Sockets, ReceiveTimeOutIsAnErrorOfItsOwn) {
  Socket a = kNoSocket, b = kNoSocket;
  ASSERT_EQ(0, CreateSocketPair(&a, &b));
  char c;
  int error = 0;
  // The peer is open but silent, so only the time-out can end this wait.
  EXPECT_EQ(-1, ReceiveSome(b, &c, 1, 30, &error));
  EXPECT_TRUE(IsTimeoutError(error)) << SocketErrorText(error);
  CloseSocket(a);
  // A send to a closed peer is an error, not a signal that ends the program.
  std::string big(1 << 20, 'x');
  error = SendAll(b, big);
  EXPECT_NE(0, error);
  EXPECT_FALSE(IsTimeoutError(error));
  // The other errors are never taken for a time-out.
  EXPECT_EQ(-1, ReceiveSome(kNoSocket, &c, 1, 30, &error));
  EXPECT_FALSE(IsTimeoutError(error));
  CloseSocket(b);
}

TEST(Sockets, LoopbackServerOnAPortTheSystemPicks) {
  int error = 0;
  Socket listener = OpenTcpListener(kIpv4Loopback, 0, 5, &error);
  ASSERT_NE(kNoSocket, listener) << SocketErrorText(error);
  uint16_t port = 0;
  ASSERT_EQ(0, LocalPort(listener, &port));
  ASSERT_NE(0, port);
  EXPECT_TRUE(ClosedOnExec(listener));

  // No client exists yet, so the accept has to time out.
  EXPECT_EQ(kNoSocket, AcceptSocket(listener, 20, &error));
  EXPECT_TRUE(IsTimeoutError(error));

  std::string served;
  std::thread server([&] {
    // The thread has its own error variable because the main thread goes on using `error`.
    int e = 0;
    Socket peer = AcceptSocket(listener, 5000, &e);
    if (peer == kNoSocket) return;
    served = ReceiveExactly(peer, 5);
    SendAll(peer, std::string("hello, ") + served);
    ShutdownSocket(peer, ShutdownMode::Both);
    CloseSocket(peer);
  });

  Socket client = CreateTcpSocket(&error);
  ASSERT_NE(kNoSocket, client);
  EXPECT_TRUE(ClosedOnExec(client));
  EXPECT_EQ(0, SetLinger(client, true, 30));
  uint32_t address = 0;
  ASSERT_EQ(0, ResolveIpv4("127.0.0.1", &address));
  EXPECT_EQ(kIpv4Loopback, address);
  ASSERT_EQ(0, ConnectIpv4(client, address, port, 5000));
  ASSERT_EQ(0, SendAll(client, std::string("world")));
  // Asks for more than the 12 bytes that come, so the loop ends only when the server closes and
  // any surplus bytes would show.
  EXPECT_EQ("hello, world", ReceiveExactly(client, 100));
  // `served` is written by the thread and may be read only after the join.
  server.join();
  EXPECT_EQ("world", served);
  CloseSocket(client);

  // Nothing listens once the listener is gone.
  CloseSocket(listener);
  Socket late = CreateTcpSocket();
  EXPECT_EQ(ECONNREFUSED, ConnectIpv4(late, kIpv4Loopback, port, 5000));
  CloseSocket(late);
  // A fresh socket, because one whose connect failed is not portably usable for another. The first
  // attempt has a time limit and the second has none, and both must report the refusal itself.
  late = CreateTcpSocket();
  EXPECT_EQ(ECONNREFUSED, ConnectIpv4(late, kIpv4Loopback, port));
  CloseSocket(late);
}

TEST(Sockets, AddressesAndNames) {
  struct Case {
    const char* text;
    bool parses;
    uint32_t address;
  } cases[] = {{"127.0.0.1", true, 0x7F000001u}, {"10.1.2.3", true, 0x0A010203u},
               {"0.0.0.0", true, 0},           {"1.2.3", false, 0},
               {"1.2.3.256", false, 0},        {"localhost", false, 0},
               {"", false, 0}};
  for (const Case& c : cases) {
    uint32_t address = 0xDEADBEEFu;
    EXPECT_EQ(c.parses, ParseIpv4(c.text, &address)) << c.text;
    if (c.parses) {
      EXPECT_EQ(c.address, address) << c.text;
      EXPECT_EQ(c.text, FormatIpv4(address));
    }
  }
  uint32_t address = 0;
  EXPECT_EQ(0, ResolveIpv4("localhost", &address));
  EXPECT_EQ(kIpv4Loopback, address);
  std::string text;
  // The .invalid domain is reserved and never resolves.
  EXPECT_NE(0, ResolveIpv4("no-such-host.invalid", &address, &text));
  EXPECT_FALSE(text.empty());
  EXPECT_NE(0, ResolveIpv4("", &address, &text));
}

// Whether the peer of a TCP connection has ended its side, also with bytes
// of it still unread.
TEST(Sockets, PeerHasEndedItsSide) {
  int error = 0;
  Socket listener = OpenTcpListener(kIpv4Loopback, 0, 5, &error);
  ASSERT_NE(kNoSocket, listener) << SocketErrorText(error);
  uint16_t port = 0;
  ASSERT_EQ(0, LocalPort(listener, &port));
  enum class Act { kNothing, kSend, kClose, kSendAndClose, kShutdownSend, kReset };
  // Unread bytes alone are no end (kSend), yet they must not hide one that follows them
  // (kSendAndClose).
  const struct {
    Act act;
    bool ended;
  } cases[] = {{Act::kNothing, false},     {Act::kSend, false},        {Act::kClose, true},
               {Act::kSendAndClose, true}, {Act::kShutdownSend, true}, {Act::kReset, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.act));
    Socket client = CreateTcpSocket(&error);
    ASSERT_EQ(0, ConnectIpv4(client, kIpv4Loopback, port, 5000));
    Socket served = AcceptSocket(listener, 5000, &error);
    ASSERT_NE(kNoSocket, served);
    if (c.act == Act::kSend || c.act == Act::kSendAndClose) SendAll(client, std::string("GET"));
    if (c.act == Act::kShutdownSend) ShutdownSocket(client, ShutdownMode::Send);
    if (c.act == Act::kClose || c.act == Act::kSendAndClose) CloseSocket(client);
    if (c.act == Act::kReset) ResetSocket(client);
    // Until what the client did has arrived.
    size_t ready = 0;
    // PeerHasEnded does not wait, so what the client did must have arrived first. With kNothing
    // nothing would come, and the wait would time out.
    if (c.act != Act::kNothing) {
      EXPECT_EQ(0, WaitReadable(&served, 1, 5000, &ready));
    }
    EXPECT_EQ(c.ended, PeerHasEnded(served));
    // The other three acts closed the client already, and a second close could hit a descriptor
    // number given out again.
    if (c.act != Act::kClose && c.act != Act::kSendAndClose && c.act != Act::kReset)
      CloseSocket(client);
    CloseSocket(served);
  }
  CloseSocket(listener);
}

// Leading zeros are accepted up to five digits in all: "00080" is 80, while "000080" is refused.
TEST(Sockets, PortNumbers) {
  struct Case {
    const char* text;
    bool parses;
    uint16_t port;
  } cases[] = {{"0", true, 0},         {"8080", true, 8080},   {"65535", true, 65535},
               {"00080", true, 80},    {"65536", false, 0},    {"99999", false, 0},
               {"000080", false, 0},   {"", false, 0},         {"-1", false, 0},
               {"+80", false, 0},      {" 80", false, 0},      {"80 ", false, 0},
               {"80x", false, 0},      {"0x50", false, 0},     {"--help", false, 0}};
  for (const Case& c : cases) {
    // 7 is no case's expected port, so finding it afterwards shows that a refused text left the
    // variable untouched.
    uint16_t port = 7;
    EXPECT_EQ(c.parses, ParsePort(c.text, &port)) << c.text;
    EXPECT_EQ(c.parses ? c.port : 7, port) << c.text;
  }
}

}  // namespace
