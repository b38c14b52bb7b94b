#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
