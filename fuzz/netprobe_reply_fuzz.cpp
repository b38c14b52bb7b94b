// The diagnostics module's reading of what servers and clients send: the
// status code of a server's status line (directly and through the shared
// last-status-line buffer, as the reachability tests read it), the
// operation names of a query, and the escaping of outside text for a page.

#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/netprobe/Netprobe.h"
#include "meeting/netprobe/NetprobeTables.h"
#include "meeting/netprobe/QnHtml.h"

namespace {

// A status code holds no blank or line end and comes from the first 127
// characters, after "HTTP/1.x ".
void CheckCode(const char* line) {
  std::unique_ptr<char[]> code(Netprobe::GetRetFromHdr(line));
  const std::string first = std::string(line).substr(0, 127);
  const bool marked = first.find("HTTP/1.0 ") != std::string::npos ||
                      first.find("HTTP/1.1 ") != std::string::npos;
  if ((code != nullptr) != marked) __builtin_trap();
  if (code != nullptr && (std::strpbrk(code.get(), " \r\n") || std::strlen(code.get()) > 118))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmk_fuzz::EnterScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* text = input.c_str();
  CheckCode(text);
  QnNetUtil util;
  util.SetLastStatusLine(text);
  CheckCode(util.GetLastStatusLine());

  const int op = Netprobe::GetOp(text);
  if (op < -1 || op >= kOpCount || (op >= 0 && std::strcmp(kNetprobeOps[op].name, text) != 0))
    __builtin_trap();
  const std::string escaped = QnHtmlEscape(text);
  if (escaped.find_first_of("<>\"'") != std::string::npos) __builtin_trap();
  return 0;
}
