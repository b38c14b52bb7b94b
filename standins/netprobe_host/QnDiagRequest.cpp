/*
 * Cuts the request line out of the head, splits it at its two blanks and sorts it into one of the
 * Ask values. Fields are filled as the checks pass, so a request turned away early keeps what was
 * read until then: the line, perhaps the method, and a path only for a GET.
 */
#include "standins/netprobe_host/QnDiagRequest.h"

#include "platform/ascii.h"

namespace {

const char kPage[] = "/";
const char kAbsolute[] = "http://";
const char kVersion[] = "HTTP/";

}  // namespace

QnDiagRequest QnDiagReadRequest(const std::string& head) {
  QnDiagRequest request;
  request.line = head.substr(0, head.find_first_of("\r\n"));
  const std::string& line = request.line;
  // "METHOD SP target SP HTTP/x", one blank apart.
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  // Two blanks in a row give second == first + 1 and are refused. Testing second for npos first
  // keeps the compare in range: second + 1 is at most the line's length.
  if (first == 0 || second == std::string::npos || second == first + 1 ||
      line.compare(second + 1, sizeof kVersion - 1, kVersion) != 0 ||
      line.find(' ', second + 1) != std::string::npos)
    return request;
  request.method = line.substr(0, first);
  std::string target = line.substr(first + 1, second - first - 1);
  // Whatever the target ("*" of "OPTIONS *" too), only GET runs anything.
  if (request.method != "GET") {
    request.ask = QnDiagRequest::Ask::kOtherMethod;
    return request;
  }
  if (platform::EqualNoCaseAscii(target.substr(0, sizeof kAbsolute - 1), kAbsolute)) {
    // The path begins after the host and port; an empty one is "/".
    const size_t path = target.find_first_of("/?", sizeof kAbsolute - 1);
    target = path == std::string::npos ? "" : target.substr(path);
    if (target.empty() || target[0] == '?') target.insert(0, kPage);
  }
  if (target.empty() || target[0] != '/') return request;
  const size_t mark = target.find('?');
  request.path = target.substr(0, mark);
  if (mark != std::string::npos) request.query = target.substr(mark + 1);
  request.ask = request.path == kPage ? QnDiagRequest::Ask::kPage : QnDiagRequest::Ask::kOtherPath;
  return request;
}
