/*
 * Runs the connection tests that a query string names and answers with a page filled from a
 * template. Execute parses the query, runs the operations in their order and sends the page once
 * at the end. The tests connect through m_NetUtil, whose last status line supplies the code of a
 * failure; results become tags in m_Tags and, depending on notifybroker, reports to the broker.
 * The request, the page flags and the state from NetprobeGlobals are shared by the methods, so the
 * tests rely on Execute having set them for the current call.
 */
#include "meeting/netprobe/Netprobe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "meeting/common/QnBrokerPages.h"
#include "meeting/common/QnDevice.h"
#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnText.h"
#include "meeting/common/QnTextStream.h"
#include "meeting/netprobe/NetprobeState.h"
#include "meeting/netprobe/QnHtml.h"
#include "platform/sockets.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

constexpr size_t kServerMax = 255;
constexpr size_t kSuccessListMax = 255;
constexpr size_t kReportQueryMax = 255;
constexpr size_t kReplySize = 512;

// The desktop-sharing proxies' protocol probe; the engine sends its first 7
// bytes and 5 zero bytes.
const char kVzProbe[12] = {0x0C, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0};

// A null text becomes an empty string, and a longer one is cut to `max` characters, not refused.
std::string Bounded(const char* text, size_t max) {
  std::string s = text ? text : "";
  if (s.size() > max) s.resize(max);
  return s;
}

const char* OrEmpty(const char* text) { return text ? text : ""; }

bool HasControlCharacter(const char* text) {
  // The bytes are read as unsigned, so those from 0x80 up, as in UTF-8 text, do not compare as
  // below 0x20. A null text has no control characters.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p)
    if (*p < 0x20 || *p == 0x7F) return true;
  return false;
}

// A dotted IPv4 address of at most 15 characters.
bool IsDottedIpv4(const std::string& host) {
  uint32_t address = 0;
  return host.size() <= 15 && platform::ParseIpv4(host, &address);
}

bool IsPort(const std::string& port) {
  // The length is checked before atoi runs, so the number is at most 99999 and cannot overflow.
  // "65535" and "0" pass; "65536", "+80" and an empty text do not.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return std::atoi(port.c_str()) <= 65535;
}

// The log files that an upload may name; "_Vz_Logs.log" stands for all.
bool IsKnownLogFile(const char* name) {
  // The whole name has to match, case included, so a name with a directory in front of it is
  // refused.
  static const char* const kNames[] = {kQnAllLogsName, "qln.ini",     "vzmeeting.log",
                                       "QnVzDebug.log",  "QnDebug.log", "QnDebuglog.bak"};
  for (const char* known : kNames)
    if (std::strcmp(known, name) == 0) return true;
  return false;
}

// The answers with which an HTTP proxy tells that it could not reach the
// server: 500 (as tinyproxy answers), 502 (a name that does not resolve),
// 503 (a refused connect, as squid answers) and 504 (a gateway's time-out).
bool IsProxyFailure(const char* statusLine) {
  std::unique_ptr<char[]> code(Netprobe::GetRetFromHdr(statusLine));
  if (code == nullptr) return false;
  for (const char* failure : {"500", "502", "503", "504"})
    if (std::strcmp(code.get(), failure) == 0) return true;
  return false;
}

// "HTTP/1.1 404 Not Found" gives "404"; a null line, one without an HTTP version, or one with no
// code after it gives "-1".
std::string CodeOrMinusOne(const char* statusLine) {
  std::unique_ptr<char[]> code(Netprobe::GetRetFromHdr(statusLine));
  if (code && code[0]) return code.get();
  return "-1";
}

}  // namespace

Netprobe::Netprobe()
    : m_pProxies(nullptr),
      m_nProxies(0),
      m_nNotifyBroker(0),
      m_bOutputPrepared(false),
      m_bTemplateGiven(false) {
  Log()->Log("Netprobe::Netprobe", QnLog::kNormal);
}

Netprobe::~Netprobe() {
  Log()->Log("Netprobe::~Netprobe", QnLog::kNormal);
  delete[] m_pProxies;
}

QnDevice* Netprobe::RequestDevice() { return m_pRequest ? m_pRequest->m_pDevice : nullptr; }

int Netprobe::GetOp(const char* name) { return NetprobeFindOp(name); }

bool Netprobe::ShouldReport(bool failed) const {
  // With 1 every result is reported, with 2 only failures, and with any other value none.
  return m_nNotifyBroker == 1 || (m_nNotifyBroker == 2 && failed);
}

void Netprobe::SetTag(const char* tag, const char* value) { m_Tags.Insert(tag, OrEmpty(value)); }

// For values that come from the query, a peer or the device: they are escaped because the tag ends
// up in a page. SetTag inserts its value as it is.
void Netprobe::SetEscapedTag(const char* tag, const char* value) {
  m_Tags.Insert(tag, QnHtmlEscape(value).c_str());
}

void Netprobe::SetUpPage() {
  m_Output.m_pTags = &m_Tags;
  m_Output.setSendHeaders(true);
  int socket = m_pRequest ? m_pRequest->m_nClientSocket : -1;
  m_Output.setSocket(socket);
}

void Netprobe::SetTemplate(const char* path) { m_Output.setTemplate(path); }

char* Netprobe::Execute(const char* query, tagREQUEST* pExtra) {
  NetprobeState& state = NetprobeGlobals();
  state.output_counter = 1;
  m_bOutputPrepared = false;
  m_pRequest = pExtra;
  // m_pRequest has been set to null by now, so RequestDevice does not return the device of an
  // earlier call.
  if (pExtra == nullptr) {
    Log()->Log("Netprobe: no pExtra, returning.", QnLog::kNormal);
    return nullptr;
  }
  SetDevicePointer(pExtra->m_pDevice);
  // Each call starts from no pairs: an empty query, which parsing leaves
  // alone, runs conntest rather than the previous call's operations.
  DeallocStrings();
  m_nCount = 0;
  ParseString(query);
  LoadDefaultServer();


  const char* server_value = GetCgiValue("server");
  std::string server = server_value ? server_value : state.default_server;

  const char* template_name = GetCgiValue("template");
  m_bTemplateGiven = false;
  if (template_name != nullptr) {
    const std::string named = NetprobeNamedTemplate(template_name);
    if (!named.empty()) {
      // Set only when the name was accepted. While it is false, each operation chooses its own
      // default page.
      m_bTemplateGiven = true;
      SetTemplate(named.c_str());
    } else {
      Log()->Log("Netprobe: template is no bare file name, using the default page",
                 QnHtmlEscape(template_name).c_str(), QnLog::kNormal);
    }
  }

  const char* notify = GetCgiValue("notifybroker");
  m_nNotifyBroker = notify ? std::atoi(notify) : 0;
  QnCopyBounded(state.query_sid, sizeof state.query_sid, GetCgiValue("querySID"));

  bool exceeded = false;
  const std::vector<std::string> names = NetprobeOpList(GetCgiValue("operation"), &exceeded);
  if (exceeded) Log()->Log("==========>error: Netprobe: MAX_OPS exceeded!.", QnLog::kNormal);

  char* reply = nullptr;
  for (const std::string& name : names) {
    SetCurrentOperation(name.c_str());
    // A name that is not in the table gives a negative number, which keeps it from indexing
    // kNetprobeOps and leads to the default branch, where conntest and the help operation are
    // matched by name.
    int op = GetOp(name.c_str());
    std::string result;
    bool has_result = false;
    if (op >= 0) Log()->Log(kNetprobeOps[op].log_tag, QnLog::kNormal);
    switch (op) {
      case kOpHttp:
        result = TestHttp(pExtra, server.c_str(), false);
        has_result = true;
        break;
      case kOpBrokerHttp:
        result = TestHttpBroker(pExtra, false);
        has_result = true;
        break;
      case kOpHttps:
        result = TestHttp(pExtra, server.c_str(), true);
        has_result = true;
        break;
      case kOpBrokerHttps:
        result = TestHttpBroker(pExtra, true);
        has_result = true;
        break;
      case kOpProxyInfo:
        GetProxySettings(pExtra, false);
        break;
      case kOpVzProxy:
        TestVzProxy(false);
        break;
      case kOpSendLogs:
        break;
      case kOpPostFile:
        result = PostFile(GetCgiValue("filename"));
        has_result = true;
        break;
      default:
        if (name == kNetprobeConnTest) {
          ConnectivityTest(pExtra);
          // The page now has its template. Without this flag, a proxyinfo later in the same list
          // would put its own template in place of the diagnostic one.
          m_bTemplateGiven = true;
        } else if (name == kNetprobeDisplayHelp) {
          // A query may ask for help more than once; only the last reply goes to the caller, who
          // then owns it, so the earlier one is freed here.
          delete[] reply;
          reply = DisplayHelp(pExtra);
        } else {
          Log()->Log("Netprobe: invalid operation: ", name.c_str(), QnLog::kNormal);
        }
    }
    if (has_result && !m_bOutputPrepared) {
      // A template of the caller's gets the plain operation name and the status line as the peer
      // sent it; the default page gets "&name=" and the bare code.
      if (m_bTemplateGiven)
        PrepareOutput(name.c_str(), m_NetUtil.GetLastStatusLine(), true);
      else
        PrepareOutput(name.c_str(), result.c_str(), false);
    }
  }
  SendOutput();
  return reply;
}

// Runs the whole series: proxy settings, the server over HTTP, the broker over HTTP and HTTPS,
// then the proxies from the broker's list. Each step names itself with SetCurrentOperation first,
// because the reports it sends carry that name. A failed step does not end the series, since the
// diagnosis is chosen from the combination of results.
void Netprobe::ConnectivityTest(tagREQUEST* request) {
  NetprobeState& state = NetprobeGlobals();
  QnDevice* device = request ? request->m_pDevice : nullptr;

  SetCurrentOperation("proxyinfo");
  GetProxySettings(request, true);

  const char* creds = GetCgiValue("creds");
  // Credentials from the query are taken only when the device asks for them, and before the tests
  // below, so that these run with them set.
  if (device != nullptr && device->IsProxyCredsNeeded() && creds != nullptr) {
    Log()->Log("======!!!Credentials received for proxy!!!======", QnLog::kNormal);
    device->SetProxyCredsNeeded(false);
    device->SetProxyCreds(creds);
  }

  const char* server_value = GetCgiValue("server");
  std::string server = Bounded(server_value ? server_value : state.default_server, kServerMax);

  SetCurrentOperation("http");
  bool server_ok = TestHttp(request, server.c_str(), false) == "200";
  if (server_ok) {
    SetTag("http_success", "Successful");
  } else if (m_NetUtil.GetLastStatusLine() != nullptr) {
    SetEscapedTag("http_success", m_NetUtil.GetLastStatusLine());
  }
  SetEscapedTag("SERVER", server.c_str());
  // Set before TestVzProxy runs: its PrepareOutput calls then add only their numbered tags and do
  // not choose the plain output template. The page itself is set up at the end of this method.
  m_bOutputPrepared = true;

  const char* creds_status = "not required";
  // This case comes first, so credentials that the device holds do not count as OK while it still
  // asks for some.
  if (device != nullptr && device->IsProxyCredsNeeded())
    creds_status = "required but not submitted";
  else if (device != nullptr && device->GetProxyCredsBase64() != nullptr)
    creds_status = "submitted & OK";
  SetTag("proxy_creds_status", creds_status);

  SetCurrentOperation("brkhttp");
  bool broker_ok = TestHttpBroker(request, false) == "200";
  SetTag("broker_success", broker_ok ? "Successful" : "UnSuccessful");

  SetCurrentOperation("brkhttps");
  bool secure_ok = TestHttpBroker(request, true) == "200";
  SetTag("broker_secure_success", secure_ok ? "Successful" : "UnSuccessful");
  SetEscapedTag("SERVER", server.c_str());

  SetCurrentOperation("vzproxy");
  TestVzProxy(true);

  // One bit for each test: 1 for the server, 2 for the broker, 4 for the secure broker. When only
  // the secure test fails, the index is 0 + 2 + 1 = 3; when all succeed it is 7.
  int index = 4 * secure_ok + 2 * broker_ok + 1 * server_ok;
  std::string diagnosis = NetprobeDiagnosisText(index);
  // The text is not used as a format: only its first "%s" is replaced, so percent signs in the
  // server name have no effect. The name is escaped here because the finished text goes in through
  // SetTag.
  size_t mark = diagnosis.find("%s");
  if (mark != std::string::npos) diagnosis.replace(mark, 2, QnHtmlEscape(server.c_str()));
  SetTag("diagnosis", diagnosis.c_str());

  SetUpPage();
  if (!m_bTemplateGiven) SetTemplate(kNetprobeHttpDiagnosticTemplate);
}

// Answers "200" whenever the request succeeds, whatever code the status line holds, because the
// test asks only whether the server can be reached. On failure it answers the code of the last
// status line, or "-1". ConnectivityTest compares the result with "200".
std::string Netprobe::TestHttp(tagREQUEST* request, const char* host, bool tls) {
  // Only the status line counts: without a stream the engine reads no more.
  int ret = m_NetUtil.OpenAndConnectRequest(host, tls ? 443 : 80, "/.", nullptr, request, tls, 0,
                                            false);
  // Through an HTTP proxy the answer is the proxy's: one that tells that it
  // could not reach the server is no server's answer, and the test fails
  // with its code. The page shows its status line, as for other failures.
  const char* proxyLine = m_NetUtil.GetHttpProxyReplyLine();
  if (ret == 0 && IsProxyFailure(proxyLine)) {
    Log()->Log("Netprobe: the proxy could not reach the server: ", proxyLine, QnLog::kNormal);
    // The code below is read from this line. A proxy's "HTTP/1.1 503 Service Unavailable" thus
    // makes the test return "503", although the connection to the proxy itself worked.
    m_NetUtil.SetLastStatusLine(proxyLine);
    ret = -1;
  }
  std::string code = CodeOrMinusOne(m_NetUtil.GetLastStatusLine());
  if (ShouldReport(ret != 0))
    ReportDiagnostics(ret == 0 ? "OK" : code.c_str(), nullptr, nullptr, nullptr);
  return ret == 0 ? "200" : code;
}

// The result tells whether the request went through: "200" is returned even when the page's own
// status is not OK. The report is stricter and says "OK" only when both hold.
std::string Netprobe::TestHttpBroker(tagREQUEST* request, bool secure) {
  QnDevice* device = request ? request->m_pDevice : nullptr;
  QnBrokerAddress* broker = device ? device->GetBrokerAddress() : nullptr;
  int ret = -1;
  QnJspResponse reply;
  if (broker != nullptr) {
    int port = secure ? broker->m_nBrokerSecurePort : broker->m_nBrokerPort;
    ret = m_NetUtil.GetUrlData(broker->m_szBrokerIP, static_cast<uint16_t>(port),
                               QnPagePath(QnPage::kCheckConnection), &reply, secure);
  } else {
    Log()->Log("Netprobe: the device has no broker address", QnLog::kNormal);
  }
  std::string code = CodeOrMinusOne(m_NetUtil.GetLastStatusLine());
  // A reply with another status is no failed request: it is reported only
  // with every result.
  bool ok = ret == 0 && reply.IsStatusOk();
  if (ShouldReport(ret != 0))
    ReportDiagnostics(ok ? "OK" : code.c_str(), nullptr, nullptr, nullptr);
  return ret == 0 ? "200" : code;
}

// Fetches the proxy list from the broker and tries each proxy in two ways. False means that no
// list was to be had: the request failed, its status was not OK, or the count was missing or not
// positive. True says only that the list was worked through, not that the proxies answered.
bool Netprobe::TestVzProxy(bool interactive) {
  QnDevice* device = RequestDevice();
  QnBrokerAddress* broker = device ? device->GetBrokerAddress() : nullptr;
  QnDomain* domain = GetDomain();
  std::string query = std::string(QnPagePath(QnPage::kProxyList)) + "domainSID=" + OrEmpty(domain->m_pDomainSID) +
                      "&vendorSID=" + OrEmpty(domain->m_pVendorSID) +
                      "&brokerSID=" + OrEmpty(domain->m_pBrokerSID) + "&appSID=3";
  QnJspResponse reply;
  int ret = -1;
  if (broker != nullptr)
    ret = m_NetUtil.GetUrlData(broker->m_szBrokerIP, static_cast<uint16_t>(broker->m_nBrokerPort),
                               query.c_str(), &reply, false);
  if (ret != 0 || !reply.IsStatusOk()) {
    PrepareOutput("ConnectionError", std::to_string(ret).c_str(), false);
    return false;
  }
  const char* num = GetJspDetails(&reply, "numvzproxies");
  int count = num ? std::atoi(num) : 0;
  if (count <= 0) return false;
  SetEscapedTag("NUM_PROXIES", num);

  // Records only for well-formed entries, as many as the count allows.
  std::vector<ProxyRecord> records;
  std::string list = OrEmpty(GetJspDetails(&reply, "vzproxies"));
  size_t pos = 0;
  while (static_cast<int>(records.size()) < count && pos < list.size()) {
    size_t semi = list.find(';', pos);
    if (semi == std::string::npos) semi = list.size();
    std::string entry = list.substr(pos, semi - pos);
    pos = semi + 1;
    size_t colon = entry.find(':');
    // Without a colon the host is the whole entry and the port stays empty, which IsPort refuses.
    std::string host = entry.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : entry.substr(colon + 1);
    if (!IsDottedIpv4(host) || !IsPort(port)) {
      Log()->Log("Netprobe: skipping a malformed proxy entry", QnHtmlEscape(entry.c_str()).c_str(),
                 QnLog::kNormal);
      continue;
    }
    ProxyRecord record = {};
    QnCopyBounded(record.host, sizeof record.host, host.c_str());
    QnCopyBounded(record.port, sizeof record.port, port.c_str());
    records.push_back(record);
  }
  // An earlier vzproxy operation may have left its list here. The old array is freed before the
  // new one takes its place, and the destructor frees the last.
  delete[] m_pProxies;
  m_nProxies = static_cast<int>(records.size());
  m_pProxies = new ProxyRecord[records.size() ? records.size() : 1];
  for (size_t i = 0; i < records.size(); ++i) m_pProxies[i] = records[i];

  // This is the count that the broker stated; it can be higher than the number of entries that
  // were well formed and get tested.
  PrepareOutput(interactive ? "Number of Vzproxies tested" : "numvzproxies",
                std::to_string(count).c_str(), interactive);

  std::string success;
  // Once a proxy has failed this stays false. With notifybroker 2, reporting therefore begins at
  // the first failure and goes on for the proxies after it.
  bool overall = true;
  for (int i = 0; i < m_nProxies; ++i) {
    ProxyRecord& record = m_pProxies[i];
    uint16_t port = static_cast<uint16_t>(std::atoi(record.port));
    // Here any result from 0 up counts as success, while TestHttp accepts only 0.
    record.http_ok = m_NetUtil.OpenAndConnectRequest(record.host, port, QnPagePath(QnPage::kDsProxyTest), nullptr,
                                                     nullptr, false, 1, false) >= 0;
    record.probe_ok = m_NetUtil.OpenAndConnectRequest(record.host, port, kVzProbe, nullptr,
                                                      nullptr, false, 2, false) >= 0;
    if (!record.http_ok || !record.probe_ok) overall = false;
    const char* outcome = record.http_ok
                              ? (record.probe_ok ? "HTTP and Vzprotocol both Succeeded"
                                                 : "HTTP Succeeded but Vzprotocol FAILED")
                              : (record.probe_ok ? "Vzprotocol Succeeded but HTTP FAILED"
                                                 : "HTTP and Vzprotocol both FAILED");
    std::string name = std::string(record.host) + ":" + record.port;
    PrepareOutput(name.c_str(), outcome, false);
    std::string item = name + "|~" + (record.http_ok ? "true" : "false") + "|~" +
                       (record.probe_ok ? "true" : "false") + "|^";
    success += item;
    // The cut is made by length alone, so the last item of a long list may be incomplete. The page
    // still shows each proxy in full through its numbered tags.
    if (success.size() > kSuccessListMax) success.resize(kSuccessListMax);
    if (m_nNotifyBroker == 1 || (m_nNotifyBroker == 2 && !overall))
      ReportDiagnostics((name + ": " + outcome).c_str(), nullptr, nullptr, nullptr);
  }
  SetEscapedTag("PROXY_SUCCESS", success.c_str());
  return true;
}

// Fills the proxy tags and returns whether the device has a proxy enabled. Within conntest it
// leaves page, template and qnstatus alone, since ConnectivityTest and the steps after it deal
// with the page.
bool Netprobe::GetProxySettings(tagREQUEST* request, bool withinConnTest) {
  if (!withinConnTest) {
    SetUpPage();
    if (!m_bTemplateGiven) {
      SetTemplate(kNetprobeProxyInfoTemplate);
      m_bOutputPrepared = true;
    }
    SetTag("qnstatus", "200");
  }
  QnDevice* device = request ? request->m_pDevice : nullptr;
  if (device != nullptr && device->IsProxyEnabled()) {
    std::string http_port = std::to_string(device->GetHttpProxyPort());
    std::string https_port = std::to_string(device->GetHttpsProxyPort());
    const char* socks = device->IsSocksProxy() ? "Yes" : "No";
    // The page's tag and the name in the report are kept apart because they differ for the first
    // entry: proxy_server on the page, proxyserver in the report.
    struct {
      const char* tag;
      const char* report_name;
      const char* value;
    } const values[] = {
        {"proxy_server", "proxyserver", device->m_szProxySetting},
        {"proxy_http_ip", "proxy_http_ip", device->GetHttpProxyHost()},
        {"proxy_http_port", "proxy_http_port", http_port.c_str()},
        {"proxy_https_ip", "proxy_https_ip", device->GetHttpsProxyHost()},
        {"proxy_https_port", "proxy_https_port", https_port.c_str()},
        {"proxy_is_socks", "proxy_is_socks", socks},
        {"proxy_server_model", "proxy_server_model", device->GetProxyModel()},
    };
    for (const auto& v : values) SetEscapedTag(v.tag, v.value);
    // Settings are no test that could fail, so the value 2, which asks for failures, sends nothing
    // here.
    if (m_nNotifyBroker == 1)
      for (const auto& v : values) ReportDiagnostics(v.value, v.report_name, nullptr, nullptr);
    RecordHttpProxy("diag", device->GetProxyModel(), nullptr, device->IsSocksProxy());
    return true;
  }
  // The same seven tags are filled as with a proxy, so values that an earlier call left in m_Tags
  // do not show.
  SetTag("proxy_server", "None");
  for (const char* tag : {"proxy_http_ip", "proxy_http_port", "proxy_https_ip",
                          "proxy_https_port", "proxy_is_socks", "proxy_server_model"})
    SetTag(tag, "n/a");
  if (m_nNotifyBroker == 1) ReportDiagnostics("No proxy", nullptr, nullptr, nullptr);
  return false;
}

// Adds one numbered name and value to the page. The first call also sets up the page, unless an
// operation has prepared it already; later calls only add tags.
void Netprobe::PrepareOutput(const char* name, const char* value, bool raw) {
  NetprobeState& state = NetprobeGlobals();
  if (!m_bOutputPrepared) {
    SetUpPage();
    if (!m_bTemplateGiven) SetTemplate(kNetprobeDiagOutputTemplate);
    SetTag("qnstatus", "200");
  }
  // The counter starts at 1 for each Execute, so the third entry fills diagtag3 and value3, and
  // the template addresses the entries by these numbers.
  std::string n = std::to_string(state.output_counter);
  std::string shown = QnHtmlEscape(name);
  // The name is escaped before the "&" and "=" are put around it, so that these two reach the page
  // as they are.
  SetTag(("diagtag" + n).c_str(), raw ? shown.c_str() : ("&" + shown + "=").c_str());
  // A null value leaves valueN unset, but the number is still used up, so names and values keep
  // matching.
  if (value != nullptr) SetEscapedTag(("value" + n).c_str(), value);
  ++state.output_counter;
  m_bOutputPrepared = true;
}

void Netprobe::SendOutput() {
  // When no operation prepared a page nothing is sent; help alone, for example, answers through
  // the reply that Execute returns.
  if (m_bOutputPrepared) m_Output.ConstructOutputFromTemplate();
}

// Returns the code as new text that the caller frees with delete[], or null when the line names
// neither HTTP/1.0 nor HTTP/1.1.
char* Netprobe::GetRetFromHdr(const char* statusLine) {
  if (statusLine == nullptr) return nullptr;
  std::string copy = Bounded(statusLine, 127);
  size_t at = copy.find("HTTP/1.0 ");
  if (at == std::string::npos) at = copy.find("HTTP/1.1 ");
  if (at == std::string::npos) return nullptr;
  // The version and its space take 9 characters. In "HTTP/1.1 404 Not Found" the code starts at 9
  // and ends at 12. When nothing follows the version, the result is an empty text, not null.
  size_t start = at + 9;
  while (start < copy.size() && copy[start] == ' ') ++start;
  size_t end = start;
  while (end < copy.size() && copy[end] != ' ' && copy[end] != '\r' && copy[end] != '\n') ++end;
  return QnNewText(copy.substr(start, end - start).c_str());
}

// Sends one result to the broker as a page query. It returns -1 when nothing was sent, otherwise
// the result of the request; a reply whose status is not OK is logged as failed but does not
// change that value.
int Netprobe::ReportDiagnostics(const char* result, const char* operation,
                                const char* targetDevice, const char* clientIncident) {
  NetprobeState& state = NetprobeGlobals();
  QnDevice* device = RequestDevice();
  QnBrokerAddress* broker = device ? device->GetBrokerAddress() : nullptr;
  QnDomain* domain = GetDomain();
  std::unique_ptr<char[]> encoded(QnNetUtil::URLEncode(OrEmpty(result)));
  std::string query = std::string(QnPagePath(QnPage::kReportDiagnostics)) +
                      "domainSID=" + OrEmpty(domain->m_pDomainSID) +
                      "&vendorSID=" + OrEmpty(domain->m_pVendorSID) +
                      "&brokerSID=" + OrEmpty(domain->m_pBrokerSID) +
                      "&ipAddress=" + (device ? device->m_szIP : "") +
                      "&result=" + OrEmpty(encoded.get());
  if (device != nullptr) query += std::string("&deviceSID=") + device->m_szDeviceSID;
  if (clientIncident != nullptr) query += std::string("&clientIncidentLID=") + clientIncident;
  if (state.query_sid[0] != '\0') query += std::string("&querySID=") + state.query_sid;
  if (targetDevice != nullptr) query += std::string("&targetDeviceSID=") + targetDevice;
  // Callers that report several values under one operation pass a name for each; the others get
  // the operation that is running.
  const char* op = operation ? operation
                             : (state.current_operation[0] ? state.current_operation : nullptr);
  if (op != nullptr) {
    std::unique_ptr<char[]> op_encoded(QnNetUtil::URLEncode(op));
    query += std::string("&operation=") + OrEmpty(op_encoded.get());
  }
  // The limit covers the page path and the encoded values, and encoding can lengthen a text. A
  // report that is too long is dropped whole, because a cut could fall inside an encoded character
  // or lose the operation at the end.
  if (query.size() > kReportQueryMax) {
    Log()->Log("ReportDiagnostics call failed: the report does not fit its query", QnLog::kNormal);
    return -1;
  }
  if (broker == nullptr) {
    Log()->Log("ReportDiagnostics call failed:", -1, QnLog::kNormal);
    return -1;
  }
  QnJspResponse reply;
  int ret = m_NetUtil.GetUrlData(broker->m_szBrokerIP, static_cast<uint16_t>(broker->m_nBrokerPort),
                                 query.c_str(), &reply, false);
  if (ret == 0 && reply.IsStatusOk()) {
    Log()->Log("ReportDiagnostics sent:", OrEmpty(result), QnLog::kNormal);
    Log()->Log(state.current_operation, QnLog::kNormal);
  } else {
    Log()->Log("ReportDiagnostics call failed:", ret, QnLog::kNormal);
  }
  return ret;
}

std::string Netprobe::PostFile(const char* fileName) {
  QnDevice* device = RequestDevice();
  QnBrokerAddress* broker = device ? device->GetBrokerAddress() : nullptr;
  QnDomain* domain = GetDomain();
  const char* name = fileName ? fileName : kQnAllLogsName;
  // Checked before anything is built: the name goes into a quoted header field below and tells the
  // request which file to upload.
  if (!IsKnownLogFile(name)) {
    Log()->Log("Netprobe::PostFile: not a log file of this module, nothing uploaded",
               QnHtmlEscape(name).c_str(), QnLog::kNormal);
    return "-1";
  }
  // A device can only have come from a request, so past this line m_pRequest is not null and may
  // be used without a check.
  if (device == nullptr || broker == nullptr) return "-1";
  bool has_sid = std::strcmp(device->m_szDeviceSID, "None") != 0;
  // The request gets a bare pointer, so the name is kept in a member that outlives the upload.
  m_UploadName = name;
  m_pRequest->m_pUploadFile = m_UploadName.c_str();

  std::string text = std::string(QnPagePath(QnPage::kPostLog)) + "?";
  // Each field is one part of a multipart form: the boundary after two hyphens, its header, an
  // empty line and the value. A null value is sent as an empty one.
  auto field = [&](const char* key, const char* value) {
    text += std::string("--") + kQnUploadBoundary + "\r\n";
    text += std::string("Content-Disposition: form-data; name=\"") + key + "\"\r\n";
    text += "\r\n";
    text += std::string(OrEmpty(value)) + "\r\n";
  };
  field("domainSID", domain->m_pDomainSID);
  field("vendorSID", domain->m_pVendorSID);
  field("brokerSID", domain->m_pBrokerSID);
  if (has_sid)
    field("deviceSID", device->m_szDeviceSID);
  else
    field("deviceUID", device->m_szDeviceUID);
  // The text stops after the empty line that ends this part's header; neither the file's content
  // nor a closing boundary is in it.
  text += std::string("--") + kQnUploadBoundary + "\r\n";
  text += std::string("Content-Disposition: form-data; name=\"omnoFile\"; filename=\"") + name +
          "\"\r\n";
  text += "Content-Type: text/plain\r\n";
  text += "\r\n";

  QnTextStream stream;
  int ret = m_NetUtil.OpenAndConnectRequest(broker->m_szBrokerIP,
                                            static_cast<uint16_t>(broker->m_nBrokerPort),
                                            text.c_str(), &stream, m_pRequest, false, 0, true);
  // Cleared on success and failure alike, so that later operations with the same request do not
  // find a file to upload.
  m_pRequest->m_pUploadFile = nullptr;
  if (ret == 0) return "200";
  return CodeOrMinusOne(m_NetUtil.GetLastStatusLine());
}

char* Netprobe::DisplayHelp(tagREQUEST* request) {
  (void)request;
  // A target holding control characters counts as absent.
  std::string redirect;
  const char* target = GetCgiValue("target");
  // The target is checked in its decoded form, because a line break written as %0A would not show
  // as a control character before.
  std::unique_ptr<char[]> decoded(URLDecode(target, false));
  if (!HasControlCharacter(decoded.get())) {
    std::unique_ptr<char[]> url(GetRedirectURL(nullptr));
    redirect = OrEmpty(url.get());
  }
  // The reply is the host's head and must end whole: a page name that does
  // not fit is left out, and the help file is shown alone.
  const char* page = OrEmpty(GetCgiValue("page"));
  const std::string head = redirect + "qnstatus=200&file=..\\doc\\troubleshoot.chm&page=";
  // The 2 stands for the line breaks at the end, and >= keeps room for the final zero. With a head
  // of 40 characters a page name of 469 fits (511 and the zero make 512), while one of 470 is left
  // out.
  if (head.size() + std::strlen(page) + 2 >= kReplySize) {
    Log()->Log("Netprobe::DisplayHelp - the page does not fit the reply, left out", QnLog::kNormal);
    page = "";
  }
  char* reply = new char[kReplySize];
  std::snprintf(reply, kReplySize, "%s%s\n\n", head.c_str(), page);
  return reply;
}
