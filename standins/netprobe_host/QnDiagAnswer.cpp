#include "standins/netprobe_host/QnDiagAnswer.h"

#include <string>
#include <vector>

#include "meeting/common/QnLookupTable.h"
#include "meeting/common/QnPeerModule.h"
#include "meeting/netprobe/NetprobeTables.h"
#include "meeting/netprobe/QnHtml.h"

namespace {

const char kNotFound[] = "404 Not Found";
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

std::string Html(const std::string& status, const std::string& title, const std::string& body) {
  std::string page = "<html><head><title>" + QnHtmlEscape(title.c_str()) + "</title></head><body>\n" +
                     body + "</body></html>\n";
  return "HTTP/1.0 " + status + "\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

std::string Paragraph(const std::string& text) {
  return "<p>" + QnHtmlEscape(text.c_str()) + "</p>\n";
}

}  // namespace

QnDiagAnswer QnDiagErrorPage(const std::string& status, const std::string& reason) {
  return {Html(status, status, "<h1>" + QnHtmlEscape(status.c_str()) + "</h1>\n" + Paragraph(reason)),
          reason};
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
  if (!unknown.empty()) {
    std::string names;
    for (const std::string& name : unknown) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    return QnDiagErrorPage(kNotFound, "The diagnostics module knows no operation " + names + ".");
  }
  std::string reason = "The diagnostics module wrote no page for this request.";
  if (!text.empty()) reason += " Its reply: " + text;
  return QnDiagErrorPage(kFailed, reason);
}
