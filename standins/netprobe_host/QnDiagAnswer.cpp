#include "standins/netprobe_host/QnDiagAnswer.h"

#include <cstdio>
#include <string>
#include <vector>

#include "meeting/common/QnLookupTable.h"
#include "meeting/common/QnPeerModule.h"
#include "meeting/netprobe/NetprobeTables.h"
#include "meeting/netprobe/OutputGenerator.h"
#include "meeting/netprobe/QnHtml.h"
#include "platform/files.h"

namespace {

const char kBadRequest[] = "400 Bad Request";
const char kNotFound[] = "404 Not Found";
const char kMethodNotAllowed[] = "405 Method Not Allowed";
const char kFailed[] = "500 Internal Server Error";

// The query's pairs read as the module reads them.
class QueryPairs : public QnPeerModule {
 public:
  explicit QueryPairs(const std::string& query) { ParseString(query.c_str()); }
  char* Execute(const char*, tagREQUEST*) override { return nullptr; }
};

// The operations of the query that the module does not know.
std::vector<std::string> UnknownOperations(const std::string& query) {
  QueryPairs pairs(query);
  bool exceeded = false;
  std::vector<std::string> unknown;
  for (const std::string& name : NetprobeOpList(pairs.GetCgiValue("operation"), &exceeded))
    if (!NetprobeKnowsOp(name)) unknown.push_back(name);
  return unknown;
}

// A text of a request, quoted, for the page and the console: control
// characters, blanks, double quotes and bytes beyond ASCII as %XX, so that
// no byte of a request reaches the console as it came (a terminal would
// take escapes in it for its own) and the quotes around it stay the ends.
std::string Shown(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown = "\"";
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || c == '"') {
      shown += '%';
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown + "\"";
}

std::string Quoted(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + Shown(name);
  return text;
}

void AddOnce(std::vector<std::string>* list, const std::string& item) {
  for (const std::string& known : *list)
    if (known == item) return;
  list->push_back(item);
}

bool CanOpenTemplate(const std::string& path) {
  std::FILE* file = OpenTemplateFile(path.c_str());
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// Why the module wrote no page for the query's operations, as far as the
// working folder tells; "" when it does not.
std::string NoPageReason(const std::string& query) {
  QueryPairs pairs(query);
  bool exceeded = false;
  const std::vector<std::string> names = NetprobeOpList(pairs.GetCgiValue("operation"), &exceeded);
  const std::string named = NetprobeNamedTemplate(pairs.GetCgiValue("template"));
  // The templates the page may be made from, the operations that write no
  // page, and whether the only operations that may are proxy tests (which
  // write none when the broker lists no proxy).
  std::vector<std::string> templates, pageless;
  bool proxy_tests_only = true;
  const std::string sendlogs = kNetprobeOps[kOpSendLogs].name;
  const std::string proxyinfo = kNetprobeOps[kOpProxyInfo].name;
  const std::string vzproxy = kNetprobeOps[kOpVzProxy].name;
  for (const std::string& name : names) {
    const char* own = kNetprobeDiagOutputTemplate;
    if (name == sendlogs || name == kNetprobeDisplayHelp) {
      AddOnce(&pageless, Shown(name) + " never does");
      continue;
    }
    if (name == proxyinfo) {
      if (!named.empty()) {
        AddOnce(&pageless, Shown(name) + " does not when the query names a template");
        continue;
      }
      own = kNetprobeProxyInfoTemplate;
    } else if (name == kNetprobeConnTest) {
      own = kNetprobeHttpDiagnosticTemplate;
    }
    AddOnce(&templates, named.empty() ? own : named);
    if (name != vzproxy) proxy_tests_only = false;
  }
  if (names.empty()) return "The request names no operation.";
  if (templates.empty()) {
    std::string list;
    for (const std::string& item : pageless) list += (list.empty() ? "" : "; ") + item;
    return "No operation of this request writes a page (" + list + ").";
  }
  const std::string folder = QnDiagTemplateFolder();
  if (!platform::IsDirectory(folder))
    return "The working folder has no folder \"" + folder + "\" with the page templates.";
  std::vector<std::string> missing;
  for (const std::string& path : templates)
    if (!CanOpenTemplate(path)) missing.push_back(path);
  if (missing.size() == 1) return "The page template " + Quoted(missing) + " cannot be opened.";
  if (!missing.empty()) return "The page templates " + Quoted(missing) + " cannot be opened.";
  if (proxy_tests_only) return "The broker lists no desktop-sharing proxies to test.";
  return "";
}

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The target of a reply that begins with a redirect head: its Location
// line's value; empty without one, and for one that holds a control
// character (which could end the header line early).
std::string LocationOf(const std::string& reply) {
  static const char kLocation[] = "\nLocation: ";
  if (reply.compare(0, 5, "HTTP/") != 0) return "";
  size_t at = reply.find(kLocation);
  if (at == std::string::npos) return "";
  at += sizeof kLocation - 1;
  size_t end = reply.find('\n', at);
  std::string location = reply.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (!location.empty() && location.back() == '\r') location.pop_back();
  return HasControlCharacter(location) ? "" : location;
}

// `headers`: further header lines, each ending CR LF.
std::string Html(const std::string& status, const std::string& title, const std::string& body,
                 const std::string& headers = "") {
  std::string page = "<html><head><title>" + QnHtmlEscape(title.c_str()) + "</title></head><body>\n" +
                     body + "</body></html>\n";
  return "HTTP/1.0 " + status + "\r\n" + headers + "Content-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

std::string Paragraph(const std::string& text) {
  return "<p>" + QnHtmlEscape(text.c_str()) + "</p>\n";
}

}  // namespace

std::string QnDiagTemplateFolder() {
  std::string folder = kNetprobeTemplateFolder;
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

QnDiagAnswer QnDiagErrorPage(const std::string& status, const std::string& reason,
                             const std::string& headers) {
  return {Html(status, status, "<h1>" + QnHtmlEscape(status.c_str()) + "</h1>\n" + Paragraph(reason),
               headers),
          reason};
}

QnDiagAnswer QnDiagRefusal(const QnDiagRequest& request) {
  QnDiagAnswer answer;
  switch (request.ask) {
    case QnDiagRequest::Ask::kOtherMethod:
      answer = QnDiagErrorPage(kMethodNotAllowed,
                               "The host answers GET requests only, not " + Shown(request.method) +
                                   ".",
                               "Allow: GET\r\n");
      break;
    case QnDiagRequest::Ask::kOtherPath:
      answer = QnDiagErrorPage(kNotFound, "The host has no page " + Shown(request.path) +
                                              "; its page is \"/\".");
      break;
    default:
      answer = QnDiagErrorPage(kBadRequest, "The request line " + Shown(request.line) +
                                                " is not of the form \"GET /?query HTTP/1.1\".");
      break;
  }
  // The answer to HEAD is the head alone.
  if (request.method == "HEAD") answer.bytes.resize(answer.bytes.find("\r\n\r\n") + 4);
  return answer;
}

QnDiagAnswer QnDiagAnswerWithoutPage(const std::string& query, const char* reply,
                                     const std::string& problem) {
  if (!problem.empty())
    return QnDiagErrorPage(kFailed, "The diagnostics module cannot be run: " + problem);
  const std::string text = reply != nullptr ? reply : "";
  if (!text.empty()) {
    const std::string location = LocationOf(text);
    if (!location.empty())
      return {"HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n", ""};
    QnLookupTable pairs;
    QnPeerModule::ParseResponse(text.c_str(), &pairs);
    if (pairs.hasTag("file") >= 0) {
      std::string page = pairs.GetValue("page");
      std::string body = Paragraph(std::string("Help file: ") + pairs.GetValue("file"));
      if (!page.empty()) body += Paragraph("Page: " + page);
      return {Html("200 OK", "Help", body), ""};
    }
  }
  std::vector<std::string> unknown = UnknownOperations(query);
  if (!unknown.empty())
    return QnDiagErrorPage(kNotFound, "The diagnostics module knows no operation " +
                                          Quoted(unknown) + ".");
  std::string reason = NoPageReason(query);
  if (reason.empty()) reason = "The diagnostics module wrote no page for this request.";
  // The reply may carry texts of the request.
  if (!text.empty()) reason += " Its reply: " + Shown(text);
  return QnDiagErrorPage(kFailed, reason);
}
