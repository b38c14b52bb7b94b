// What the fuzz targets of the diagnostics host check of an answer it makes
// itself: one HTTP head of the host's own lines, a body whose every markup
// is the host's, and a reason for the console that holds no raw byte.
#pragma once
#include <cstring>
#include <string>

namespace vmk_fuzz {

inline bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The head (its lines with their CR LF, without the empty line): a status
// line "HTTP/1.0 ...", then Content-Type, Content-Length (which must be
// `bodySize`) and Location lines only, and "Allow: GET" when `allow` is
// set, none holding a control character.
inline void CheckHead(const std::string& head, size_t bodySize, bool allow = false) {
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
    } else if (text != "Content-Type: text/html" && !(allow && text == "Allow: GET") &&
               !StartsWith(text, "Location: ")) {
      __builtin_trap();
    }
  }
  if (!lengthSeen) __builtin_trap();
}

// Every '<' of the body opens one of the host's own tags.
inline void CheckBody(const std::string& body) {
  static const char* const kTags[] = {"<html>", "<head>", "<title>", "</title>", "</head>",
                                      "<body>", "<h1>",   "</h1>",   "<p>",      "</p>",
                                      "</body>", "</html>"};
  for (size_t at = body.find('<'); at != std::string::npos; at = body.find('<', at + 1)) {
    bool own = false;
    for (const char* tag : kTags) own = own || body.compare(at, std::strlen(tag), tag) == 0;
    if (!own) __builtin_trap();
  }
}

// A reason that the console shows: no byte of it is a control character or
// beyond ASCII, whatever the request held (a terminal would take escapes
// for its own).
inline void CheckConsoleText(const std::string& reason) {
  for (unsigned char c : reason)
    if (c < 0x20 || c >= 0x7F) __builtin_trap();
}

}  // namespace vmk_fuzz
