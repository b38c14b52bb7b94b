// The diagnostics host's own answers, for requests on which the module
// wrote no page: the input is a query, a NUL byte, then the module's reply
// (none without the NUL). Checked: the answer is one HTTP head of the
// host's own lines (status, Content-Type, Content-Length, Location) and a
// body of exactly that length; a Location holds no control character; and
// every markup of the body is the host's, none from the query or the reply;
// the reason that the console shows holds no control character or byte
// beyond ASCII.
#include <string>

#include "fuzz/diag_answer_checks.h"
#include "fuzz/fuzz_support.h"
#include "standins/netprobe_host/QnDiagAnswer.h"

using vmk_fuzz::CheckBody;
using vmk_fuzz::CheckConsoleText;
using vmk_fuzz::CheckHead;
using vmk_fuzz::StartsWith;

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
  CheckConsoleText(answer.reason);
  // An error names its reason; a help answer has none.
  if (answer.reason.empty() != (StartsWith(answer.bytes, "HTTP/1.0 200 ") ||
                                StartsWith(answer.bytes, "HTTP/1.0 302 ")))
    __builtin_trap();
  return 0;
}
