// What a broker, web server or proxy sends back: the broker reply parser
// over a reply body of the input, the lookups of its details, and the reply
// header helpers of the network layer (a header line by name, the last
// status line). The second part of the input (after a line "=====") holds
// keys to look up, one to a line.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnTextStream.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size() && lines.size() < 16) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// A header line found by name starts with the name and a colon and ends
// before the next line feed, and stands so in the text.
void CheckHeader(const char* text, const char* name) {
  char* line = GetHeaderValue(text, name);
  if (line == nullptr) return;
  const size_t n = std::strlen(name);
  if (n == 0 || std::strncmp(line, name, n) != 0 || line[n] != ':' || std::strchr(line, '\n') ||
      std::strstr(text, line) == nullptr)
    __builtin_trap();
  delete[] line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmk_fuzz::EnterScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = vmk_fuzz::SplitInput(data, size, 2);
  const std::string& body = parts[0];
  const std::vector<std::string> keys = Lines(parts[1]);

  QnJspResponse none;
  QnTextStream empty;
  if (none.BuildResponse(&empty) != -1 || none.BuildResponse(nullptr) != -1) __builtin_trap();

  // The body as the network layer writes it: in two pieces.
  QnTextStream stream;
  const size_t half = body.size() / 2;
  stream.Write(body.data(), half);
  stream.Write(body.data() + half, body.size() - half);
  const char* text = stream.GetText();
  QnJspResponse reply;
  const int built = reply.BuildResponse(&stream);
  if ((built == 0) != (std::strncmp(text, "StatusCode", 10) == 0)) __builtin_trap();
  if (reply.GetPairCount() < 0) __builtin_trap();
  reply.IsStatusOk();
  for (const char* name : {"numvzproxies", "vzproxies", "qnstatus", ""}) {
    const char* value = reply.GetDetails(name);
    if (value != nullptr && std::strlen(value) > body.size()) __builtin_trap();
  }
  for (const std::string& name : keys) {
    const char* value = reply.GetDetails(name.c_str());
    if (value != nullptr && std::strlen(value) > body.size()) __builtin_trap();
  }
  // A second build on the same reply starts afresh.
  if (reply.BuildResponse(&stream) != built) __builtin_trap();

  for (const char* name : {"Server", "Via", ""}) CheckHeader(text, name);
  for (const std::string& name : keys) CheckHeader(text, name.c_str());

  QnNetUtil util;
  if (util.GetLastStatusLine() != nullptr) __builtin_trap();
  util.SetLastStatusLine(text);
  const char* status = util.GetLastStatusLine();
  if (status == nullptr) __builtin_trap();
  const size_t n = std::strlen(status);
  if (n >= QnNetUtil::kStatusLineSize || std::strchr(status, '\n') ||
      std::strncmp(status, text, n) != 0)
    __builtin_trap();
  return 0;
}
