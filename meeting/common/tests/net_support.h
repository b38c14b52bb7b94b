// What the network tests share: the one device that the network layer uses
// for the whole test program (the first device pointer given wins), reset to
// "no proxy" for each test, a test PKI whose CA is the "CAFile", and the
// settings every request reads.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "meeting/common/QnDevice.h"
#include "meeting/common/tests/test_support.h"
#include "tests/peers/broker.h"
#include "tests/peers/pki.h"

class NetTest : public MeetingTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes "qln.ini" with the network settings (CAFile, a short RecvTimeout,
  // LogLevel 4) and the given lines, which may replace them.
  void WriteNetSettings(const std::vector<std::string>& lines = {});
  // Routes requests through a proxy at 127.0.0.1:port (HTTP and HTTPS
  // alike), SOCKS or not, with "user:password" credentials when not empty.
  void UseProxy(uint16_t port, bool socks, const std::string& creds = "");
  // Starts the broker, over TLS when `tls`.
  void StartBroker(bool tls);

  static QnDevice& Device();
  std::unique_ptr<vmk_peers::TestPki> pki_;
  vmk_peers::Broker broker_;
};
