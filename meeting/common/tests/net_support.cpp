/*
 * Gives each network test a device without a proxy, a fresh test PKI and settings that name its CA
 * file. SetUp builds on the base fixture, which supplies the folder for the PKI and the settings
 * file. Tests then change the shared device through UseProxy or start the broker, and the next
 * SetUp resets the proxy fields.
 */
#include "meeting/common/tests/net_support.h"

#include <algorithm>
#include <cstring>

#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnText.h"

QnDevice& NetTest::Device() {
  // Made once, with no proxy in force, and handed to the network layer.
  static QnDevice* device = [] {
    // Not deleted at the end of a test, because the network layer goes on using this pointer in
    // the tests that follow.
    QnDevice* d = new QnDevice();
    SetDevicePointer(d);
    return d;
  }();
  return *device;
}

void NetTest::SetUp() {
  MeetingTest::SetUp();
  QnDevice& device = Device();
  device.m_bProxyEnabled = false;
  device.m_bSocksProxy = false;
  device.m_bProxyCredsNeeded = false;
  device.m_bProxyTunnelOk = false;
  device.m_szProxyModel[0] = '\0';
  device.m_szHttpProxyHost[0] = '\0';
  device.m_szHttpsProxyHost[0] = '\0';
  device.m_nHttpProxyPort = 0;
  device.m_nHttpsProxyPort = 0;
  device.m_szProxyCreds[0] = '\0';
  device.m_szProxyCredsBase64[0] = '\0';
  // The PKI must exist before the settings are written, since they take the CA file's path from
  // it.
  pki_.reset(new vmk_peers::TestPki(dir_));
  ASSERT_TRUE(pki_->ok()) << pki_->error();
  WriteNetSettings();
}

void NetTest::TearDown() {
  // The broker stops first, while the test's folder and environment are still in place.
  broker_.stop();
  MeetingTest::TearDown();
}

void NetTest::WriteNetSettings(const std::vector<std::string>& lines) {
  std::vector<std::string> all = {"CAFile=" + pki_->ca_file(), "RecvTimeout=2", "LogLevel=4"};
  // A key given replaces its default (the first of two lines would win).
  for (const std::string& line : lines) {
    // The key keeps its '=': "RecvTimeout=1" gives "RecvTimeout=", which blanks the default
    // "RecvTimeout=2" but would not match a longer key with the same beginning.
    std::string key = line.substr(0, line.find('=') + 1);
    for (std::string& value : all)
      if (value.compare(0, key.size(), key) == 0) value.clear();
  }
  all.erase(std::remove(all.begin(), all.end(), std::string()), all.end());
  all.insert(all.end(), lines.begin(), lines.end());
  WriteSettings(all);
}

void NetTest::UseProxy(uint16_t port, bool socks, const std::string& creds) {
  QnDevice& device = Device();
  device.m_bProxyEnabled = true;
  device.m_bSocksProxy = socks;
  QnCopyBounded(device.m_szHttpProxyHost, sizeof device.m_szHttpProxyHost, "127.0.0.1");
  QnCopyBounded(device.m_szHttpsProxyHost, sizeof device.m_szHttpsProxyHost, "127.0.0.1");
  device.m_nHttpProxyPort = port;
  device.m_nHttpsProxyPort = port;
  // Empty credentials leave those of an earlier call in the device; SetUp is what clears them.
  if (!creds.empty()) device.SetProxyCreds(creds.c_str());
}

void NetTest::StartBroker(bool tls) {
  vmk_peers::ListenOptions options;
  if (tls) options.tls = &pki_->server();
  ASSERT_TRUE(broker_.start(options)) << broker_.error();
}
