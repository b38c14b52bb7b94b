// The template engine on a template and a tag table of the input: the
// template is the first part, the table the second (after a line "=====",
// one "tag=value" to a line). The page goes into a socket pair whose other
// end a second thread drains, as a client would read it.

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "meeting/common/QnLookupTable.h"
#include "meeting/netprobe/OutputGenerator.h"
#include "platform/sockets.h"

namespace {

void FillTable(const std::string& text, QnLookupTable* table) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    const size_t equals = line.find('=');
    table->Insert(line.substr(0, equals).c_str(),
                  equals == std::string::npos ? "" : line.substr(equals + 1).c_str());
    begin = end + 1;
  }
}

// The page of a template without tags: the template with its CR LF line
// ends read as line feeds.
std::string PlainPage(const std::string& text) {
  std::string page;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    page += text[i];
  }
  return page;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmk_fuzz::EnterScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = vmk_fuzz::SplitInput(data, size, 2);
  const std::string path = vmk_fuzz::Scratch() + "/page.htx";
  if (!vmk_fuzz::WriteFile(path, parts[0])) return 0;
  QnLookupTable tags;
  FillTable(parts[1], &tags);

  platform::Socket ours = platform::kNoSocket, theirs = platform::kNoSocket;
  if (platform::CreateSocketPair(&ours, &theirs) != 0) return 0;
  std::string received;
  bool drained = false;
  std::thread reader([&] {
    char buffer[4096];
    int error = 0;
    long n;
    while ((n = platform::ReceiveSome(theirs, buffer, sizeof buffer, 10000, &error)) > 0)
      received.append(buffer, static_cast<size_t>(n));
    drained = n == 0;
  });

  OutputGenerator generator;
  generator.m_pTags = &tags;
  generator.setTemplate(path.c_str());
  const bool headers = size % 2 == 1;
  generator.setSendHeaders(headers);
  generator.setSocket(ours);
  OutputGenerator copy = generator;
  const bool written = copy.ConstructOutputFromTemplate();
  platform::CloseSocket(ours);
  reader.join();
  platform::CloseSocket(theirs);

  if (!written || !drained) __builtin_trap();
  const std::string& text = parts[0];
  if (text.find('[') == std::string::npos && text.find('\0') == std::string::npos) {
    const std::string head = headers ? "HTTP/1.0 200 OK\nContent-Type: text/html\r\n\r\n" : "";
    if (received != head + PlainPage(text)) __builtin_trap();
  }
  return 0;
}
