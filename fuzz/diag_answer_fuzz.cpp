// The diagnostics host's own answers, for requests on which the module
// wrote no page: the input is a query, a NUL byte, then the module's reply
// (none without the NUL). Checked: the answer is one HTTP head of the
// host's own lines (status, Content-Type, Content-Length, Location) and a
// body of exactly that length; a Location holds no control character; and
// every markup of the body is the host's, none from the query or the reply.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "standins/netprobe_host/QnDiagAnswer.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

void CheckHead(const std::string& head, size_t bodySize) {
  size_t at = 0;
  bool lengthSeen = false;
  for (size_t line = 0; at < head.size(); ++line) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) __builtin_trap();
    const std::string text = head.substr(at, end - at);
    at = end + 2;
    for (unsigned char c : text)
      if (c < 0x20 || c == 0x7F) __builtin_trap();
    if (line == 0) {
      if (!StartsWith(text, "HTTP/1.0 ")) __builtin_trap();
    } else if (StartsWith(text, "Content-Length: ")) {
      if (text.substr(16) != std::to_string(bodySize)) __builtin_trap();
      lengthSeen = true;
    } else if (text != "Content-Type: text/html" && !StartsWith(text, "Location: ")) {
      __builtin_trap();
    }
  }
  if (!lengthSeen) __builtin_trap();
}

// Every '<' of the body opens one of the host's own tags.
void CheckBody(const std::string& body) {
  static const char* const kTags[] = {"<html>", "<head>", "<title>", "</title>", "</head>",
                                      "<body>", "<h1>",   "</h1>",   "<p>",      "</p>",
                                      "</body>", "</html>"};
  for (size_t at = body.find('<'); at != std::string::npos; at = body.find('<', at + 1)) {
    bool own = false;
    for (const char* tag : kTags) own = own || body.compare(at, std::strlen(tag), tag) == 0;
    if (!own) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmk_fuzz::EnterScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string query = input.substr(0, nul);
  const std::string reply = nul == std::string::npos ? "" : input.substr(nul + 1);
  const QnDiagAnswer answer =
      QnDiagAnswerWithoutPage(query, nul == std::string::npos ? nullptr : reply.c_str());
  const size_t end = answer.bytes.find("\r\n\r\n");
  if (end == std::string::npos) __builtin_trap();
  const std::string body = answer.bytes.substr(end + 4);
  CheckHead(answer.bytes.substr(0, end + 2), body.size());
  CheckBody(body);
  // An error names its reason; a help answer has none.
  if (answer.reason.empty() != (StartsWith(answer.bytes, "HTTP/1.0 200 ") ||
                                StartsWith(answer.bytes, "HTTP/1.0 302 ")))
    __builtin_trap();
  return 0;
}
