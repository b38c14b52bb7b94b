// Sends bounded in time: a peer that stops reading makes a send fail.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/sockets.h"

namespace {

using namespace platform;

// Sends 32 MiB over a loopback connection twice, first to a peer whose thread drains it, then to
// one that never reads, and compares what SendAllWithin reports with what arrived.
TEST(SocketsSend, SendAllWithinGoesThroughToAReaderAndTimesOutOnAPeerThatNeverReads) {
  Socket listener = OpenTcpListener(kIpv4Loopback, 0, 2);
  ASSERT_NE(kNoSocket, listener);
  uint16_t port = 0;
  ASSERT_EQ(0, LocalPort(listener, &port));
  // More than the two sides' buffers can hold while nobody reads.
  const std::string data(32u << 20, 'x');

  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reader" : "never reads");
    Socket client = CreateTcpSocket();
    ASSERT_EQ(0, ConnectIpv4(client, kIpv4Loopback, port, 2000));
    Socket peer = AcceptSocket(listener, 2000);
    ASSERT_NE(kNoSocket, peer);
    size_t received = 0;
    std::thread reader([&] {
      if (!reads) return;
      char buffer[65536];
      int error = 0;
      long n;
      while ((n = ReceiveSome(peer, buffer, sizeof buffer, 5000, &error)) > 0)
        received += static_cast<size_t>(n);
    });
    size_t sent = 0;
    auto start = std::chrono::steady_clock::now();
    int result = SendAllWithin(client, data.data(), data.size(), 300, &sent);
    auto took = std::chrono::steady_clock::now() - start;
    // Ends the stream, so the reader gets 0 and the join need not sit out its 5 second time-out.
    // `received` is read only after the join and needs no lock.
    ShutdownSocket(client, ShutdownMode::Send);
    reader.join();
    if (reads) {
      EXPECT_EQ(0, result);
      EXPECT_EQ(data.size(), sent);
      EXPECT_EQ(data.size(), received);
    } else {
      EXPECT_TRUE(IsTimeoutError(result)) << SocketErrorText(result);
      EXPECT_LT(sent, data.size());
      // The 300 ms bound each wait for room, not the whole send, so the limit here is far looser.
      EXPECT_LT(took, std::chrono::seconds(5));
    }
    CloseSocket(peer);
    CloseSocket(client);
  }
  CloseSocket(listener);
}

}  // namespace
