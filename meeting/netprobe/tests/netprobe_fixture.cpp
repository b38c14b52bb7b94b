/*
 * Sets up a private directory, certificates and peers for each test, then sends requests to the
 * diagnostics module through its host. A test starts the peers it needs first and calls Configure
 * next, because Configure writes the ports of the brokers that exist at that moment and loads the
 * device from them. Run then hands that device to a new host, gives the module one end of a socket
 * pair and collects the page and the reply. The request and log helpers look afterwards at what
 * the broker received and what was logged.
 */
#include "meeting/netprobe/tests/netprobe_fixture.h"

#include <filesystem>

#include "meeting/common/QnModuleHost.h"
#include "platform/sockets.h"
#include "tests/peers/clients.h"
#include "tests/peers/own_network.h"

namespace {

// A port on which nothing listens in the test's own network.
const char kClosedPort[] = "9";

}  // namespace

const char NetprobeTest::kTagsTemplate[] = "tags.htx";

void NetprobeTest::SetUp() {
  MeetingTest::SetUp();
  pki_.reset(new vmk_peers::TestPki(dir_));
  ASSERT_TRUE(pki_->ok()) << pki_->error();
  // This creates "vclient", so it must come before the tags template is written there. Without the
  // recursive option it copies the files directly in the directory and no subdirectories.
  std::filesystem::copy(NETPROBE_TEMPLATE_DIR, Path("vclient"));
  std::string tags;
  for (const char* tag :
       {"qnstatus", "diagtag1", "value1", "diagtag2", "value2", "diagtag3", "value3", "diagtag4",
        "value4", "http_success", "SERVER", "proxy_creds_status", "broker_success",
        "broker_secure_success", "diagnosis", "NUM_PROXIES", "PROXY_SUCCESS", "proxy_server",
        "proxy_http_ip", "proxy_http_port", "proxy_https_ip", "proxy_https_port",
        "proxy_is_socks", "proxy_server_model"})
    tags += std::string(tag) + "=[%" + tag + "%]\n";
  WriteFile(Path("vclient/") + kTagsTemplate, tags);
  ASSERT_TRUE(ds_proxy_.start()) << ds_proxy_.error();
}

// Leaves the pointers null, so a later Configure writes the closed port for both brokers.
void NetprobeTest::StopPeers() {
  web_.reset();
  secure_web_.reset();
  broker_.reset();
  secure_broker_.reset();
}

// The peers and the device go before the base class is torn down, the reverse of the order in
// which they were set up.
void NetprobeTest::TearDown() {
  StopPeers();
  ds_proxy_.stop();
  device_.reset();
  MeetingTest::TearDown();
}

void NetprobeTest::StartWeb() {
  vmk_peers::ListenOptions plain, secure;
  plain.port = 80;
  secure.port = 443;
  secure.tls = &pki_->server();
  web_.reset(new vmk_peers::Broker());
  secure_web_.reset(new vmk_peers::Broker());
  // The fallback is set before the server starts, so the first connection already gets this page.
  web_->set_fallback(vmk_peers::Reply::Http("HTTP/1.1 200 OK", "<html>up</html>"));
  secure_web_->set_fallback(vmk_peers::Reply::Http("HTTP/1.1 200 OK", "<html>up</html>"));
  // A failed ASSERT here ends this helper and marks the test as failed, but the calling test runs
  // on.
  ASSERT_TRUE(web_->start(plain)) << web_->error();
  ASSERT_TRUE(secure_web_->start(secure)) << secure_web_->error();
}

void NetprobeTest::StartBroker() {
  broker_.reset(new vmk_peers::Broker());
  ASSERT_TRUE(broker_->start()) << broker_->error();
}

void NetprobeTest::StartSecureBroker() {
  vmk_peers::ListenOptions secure;
  secure.tls = &pki_->server();
  secure_broker_.reset(new vmk_peers::Broker());
  ASSERT_TRUE(secure_broker_->start(secure)) << secure_broker_->error();
}

void NetprobeTest::Configure(const std::vector<std::string>& extra) {
  std::string plain = broker_ ? std::to_string(broker_->port()) : kClosedPort;
  std::string secure = secure_broker_ ? std::to_string(secure_broker_->port()) : kClosedPort;
  std::vector<std::string> lines = {
      "BrokerIP=127.0.0.1", "BrokerPort=" + plain, "BrokerSecurePort=" + secure,
      "DomainSID=dom1",     "VendorSID=ven1",      "BrokerSID=brk1",
      "DeviceSID=dev1",     "DeviceUID=0a1b2c3d4e5f", "LogLevel=4",
      "RecvTimeout=5",      "CAFile=" + pki_->ca_file(), "DiagServer=127.0.0.1"};
  // A key of `extra` takes the place of the default one.
  for (const std::string& line : extra) {
    // The key keeps its '=', so "BrokerPort=" can't match a longer key that begins the same way.
    // Each line of `extra` needs a '=': without one the key is empty and matches every default.
    std::string key = line.substr(0, line.find('=') + 1);
    for (std::string& base : lines)
      if (base.compare(0, key.size(), key) == 0) base.clear();
  }
  lines.insert(lines.end(), extra.begin(), extra.end());
  WriteSettings(lines);
  // The settings must be written by now, as the device is loaded from them.
  device_.reset(new QnDevice());
  device_->LoadConfiguration();
}

NetprobeAnswer NetprobeTest::Run(const std::string& query) {
  NetprobeAnswer answer;
  platform::Socket ours = platform::kNoSocket, theirs = platform::kNoSocket;
  if (platform::CreateSocketPair(&ours, &theirs) != 0) {
    ADD_FAILURE() << "no socket pair";
    return answer;
  }
  {
    // The inner block ends the host's life before the sockets are closed and the page is read.
    QnModuleHost host(device_.get());
    int loaded = host.Load("Netprobe.dll");
    EXPECT_EQ(loaded, QnModuleHost::kOk) << host.GetError();
    // A failed load skips the request but still reaches the closing of both sockets below.
    if (loaded == QnModuleHost::kOk) {
      host.GetRequest()->m_nClientSocket = theirs;
      EXPECT_EQ(host.Execute(query.c_str()), QnModuleHost::kOk);
      if (host.GetReplyText() != nullptr) answer.reply = host.GetReplyText();
    }
    host.Release();
  }
  platform::CloseSocket(theirs);
  answer.page = vmk_peers::ReadAll(ours);
  platform::CloseSocket(ours);
  return answer;
}

// Needs a broker that was started and not yet stopped, because `broker_` is used without a null
// check.
std::vector<std::string> NetprobeTest::BrokerTargets(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const vmk_peers::Request& r : broker_->requests())
    if (r.target.compare(0, prefix.size(), prefix) == 0) out.push_back(r.target);
  return out;
}

std::vector<std::string> NetprobeTest::Reports() const {
  return BrokerTargets("/omno/ReportDiagnostics.jsp?");
}

bool NetprobeTest::Logged(const std::string& text, const std::string& detail) const {
  // Both texts must stand in the same line; finding them in two different lines doesn't count.
  for (const std::string& line : MainLogTexts())
    if (line.find(text) != std::string::npos && line.find(detail) != std::string::npos) return true;
  return false;
}

// Takes the place of gtest's own main, so that ports 80 and 443 are free and port 9 is closed
// whatever the machine itself runs.
int main(int argc, char** argv) { return vmk_peers::RunTestsInOwnNetwork(argc, argv); }
