// The diagnostics module: a host that serves local HTTP requests hands it
// the query of each request; it runs the operations the query names
// (reachability of a web server and of the broker over HTTP and HTTPS, the
// proxy settings, the desktop-sharing proxies, the log upload, reports to
// the broker) and writes an HTML page made from a template straight to the
// request's client socket.
#pragma once
#include <string>

#include "meeting/common/QnExport.h"
#include "meeting/common/QnLookupTable.h"
#include "meeting/common/QnPeerModule.h"
#include "meeting/netprobe/NetprobeTables.h"
#include "meeting/netprobe/OutputGenerator.h"

class QN_EXPORT Netprobe : public QnPeerModule {
 public:
  // One tested desktop-sharing proxy.
  struct ProxyRecord {
    char host[16];  // dotted IPv4 address
    char port[6];   // at most 5 digits
    bool http_ok;   // the "/testproxy" request went out
    bool probe_ok;  // the protocol probe went out
  };

  Netprobe();
  ~Netprobe() override;
  // The members own their tables and texts; a copy would own them twice.
  Netprobe(const Netprobe&) = delete;
  Netprobe& operator=(const Netprobe&) = delete;

  char* Execute(const char* query, tagREQUEST* pExtra) override;

  void ConnectivityTest(tagREQUEST* request);
  // "200", the code of the last status line, or "-1".
  std::string TestHttp(tagREQUEST* request, const char* host, bool tls);
  std::string TestHttpBroker(tagREQUEST* request, bool secure);
  bool TestVzProxy(bool interactive);
  bool GetProxySettings(tagREQUEST* request, bool withinConnTest);
  static int GetOp(const char* name);
  // Adds the pair diagtagN/valueN to the page (N the output counter) and,
  // the first time, sets up the page. A null value sets no value tag.
  void PrepareOutput(const char* name, const char* value, bool raw);
  void SendOutput();
  // The status code of an "HTTP/1.x" status line as a new text (delete[]),
  // or null.
  static char* GetRetFromHdr(const char* statusLine);
  // Reports one result to the broker; the result of the broker request.
  int ReportDiagnostics(const char* result, const char* operation, const char* targetDevice,
                        const char* clientIncident);
  std::string PostFile(const char* fileName);
  // The reply that sends the browser to the help page (new[], DeallocMem).
  char* DisplayHelp(tagREQUEST* request);

 private:
  QnDevice* RequestDevice();
  // Points the generator at the tag table and the request's socket, with
  // headers; the template is left as it is.
  void SetUpPage();
  void SetTemplate(const char* name);
  void SetTag(const char* tag, const char* value);
  void SetEscapedTag(const char* tag, const char* value);
  bool ShouldReport(bool failed) const;

  ProxyRecord* m_pProxies;
  int m_nProxies;
  int m_nNotifyBroker;
  bool m_bOutputPrepared;
  bool m_bTemplateGiven;
  OutputGenerator m_Output;
  QnLookupTable m_Tags;
  std::string m_UploadName;
};
static_assert(sizeof(Netprobe::ProxyRecord) == 24, "a proxy record is 24 bytes");
