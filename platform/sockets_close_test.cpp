#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/sockets.h"

namespace {

using namespace platform;

bool IsOpen(Socket s) { return ::fcntl(s, F_GETFD) != -1; }

TEST(SocketClose, ReportsWhatTheCloseGaveAndClosesNothingForNoSocket) {
  Socket kept = CreateTcpSocket();
  Socket closed = CreateTcpSocket();
  ASSERT_NE(kNoSocket, kept);
  ASSERT_NE(kNoSocket, closed);
  EXPECT_EQ(0, CloseSocketChecked(closed));
  EXPECT_FALSE(IsOpen(closed));
  EXPECT_EQ(EBADF, CloseSocketChecked(closed));
  EXPECT_EQ(EBADF, CloseSocketChecked(kNoSocket));
  EXPECT_TRUE(IsOpen(kept));
  CloseSocket(kept);
}

// A connection whose peer takes nothing closes at once with a reset, even
// under a linger that would wait for the unsent bytes; the peer is told.
TEST(SocketClose, AResetDropsWhatThePeerDidNotTakeAndEndsAtOnce) {
  Socket listener = OpenTcpListener(kIpv4Loopback, 0, 1);
  ASSERT_NE(kNoSocket, listener);
  uint16_t port = 0;
  ASSERT_EQ(0, LocalPort(listener, &port));
  Socket client = CreateTcpSocket();
  ASSERT_EQ(0, ConnectIpv4(client, kIpv4Loopback, port, 2000));
  Socket server = AcceptSocket(listener, 2000);
  ASSERT_NE(kNoSocket, server);
  ASSERT_EQ(0, SetLinger(client, true, 30));
  // More than the peer's window takes: some of it stays unsent.
  const std::string bytes(8u << 20, 'x');
  size_t sent = 0;
  SendAllWithin(client, bytes.data(), bytes.size(), 200, &sent);
  ASSERT_LT(sent, bytes.size());
  auto start = std::chrono::steady_clock::now();
  ResetSocket(client);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
  char buffer[65536];
  int error = 0;
  long n;
  while ((n = ReceiveSome(server, buffer, sizeof buffer, 2000, &error)) > 0) {
  }
  EXPECT_EQ(-1, n);
  EXPECT_EQ(ECONNRESET, error);
  CloseSocket(server);
  CloseSocket(listener);
  ResetSocket(kNoSocket);
}

}  // namespace
