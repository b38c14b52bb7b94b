// The diagnostics host's reading of a request head, and its answer to one
// that is not for its page: the input is the head. Checked: only a GET of
// "/" runs the module, with a query that holds no blank or line end; any
// other request gets 400, 404 or 405 (with "Allow: GET"), one HTTP head of
// the host's own lines whose Content-Length is the body's (the head alone
// for HEAD, its length that of the page a GET would get), and a body whose
// every markup is the host's, none from the request; the reason that the
// console shows holds no control character or byte beyond ASCII.
#include <string>

#include "fuzz/diag_answer_checks.h"
#include "fuzz/fuzz_support.h"
#include "standins/netprobe_host/QnDiagAnswer.h"
#include "standins/netprobe_host/QnDiagRequest.h"

using vmk_fuzz::CheckBody;
using vmk_fuzz::CheckConsoleText;
using vmk_fuzz::CheckHead;
using vmk_fuzz::StartsWith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string head(reinterpret_cast<const char*>(data), size);
  const QnDiagRequest request = QnDiagReadRequest(head);
  if (request.ask == QnDiagRequest::Ask::kPage) {
    if (request.method != "GET" || request.path != "/") __builtin_trap();
    if (request.query.find_first_of(" \r\n") != std::string::npos) __builtin_trap();
    return 0;
  }
  const QnDiagAnswer answer = QnDiagRefusal(request);
  const size_t end = answer.bytes.find("\r\n\r\n");
  if (end == std::string::npos) __builtin_trap();
  const bool other_method = request.ask == QnDiagRequest::Ask::kOtherMethod;
  const char* status = other_method ? "HTTP/1.0 405 "
                       : request.ask == QnDiagRequest::Ask::kOtherPath ? "HTTP/1.0 404 "
                                                                        : "HTTP/1.0 400 ";
  if (!StartsWith(answer.bytes, status)) __builtin_trap();
  std::string body = answer.bytes.substr(end + 4);
  if (request.method == "HEAD") {
    if (!body.empty()) __builtin_trap();
    // The page of the same reason, as the host makes it for other methods.
    const std::string page =
        QnDiagErrorPage("405 Method Not Allowed", answer.reason, "Allow: GET\r\n").bytes;
    body = page.substr(page.find("\r\n\r\n") + 4);
  }
  CheckHead(answer.bytes.substr(0, end + 2), body.size(), other_method);
  CheckBody(body);
  CheckConsoleText(answer.reason);
  if (answer.reason.empty()) __builtin_trap();
  return 0;
}
