/*
 * Formats, checks and reads the small texts of the service's requests and replies, with no state
 * kept between calls.
 */
#include "meeting/deskbridge/DeskbridgeText.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

std::string DbFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Measuring uses up an argument list, so it runs on the copy and args stays whole for the real
  // write.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    out.assign(buffer.data(), static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

bool DbHasControlCharacter(const char* text) {
  if (text == nullptr) return false;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8, do not compare below 0x20.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7f) return true;
  return false;
}

std::string DbNeutralizeReplyValue(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '&' || c == '\r' || c == '\n') c = ' ';
  return out;
}

int DbIntValue(const char* text) {
  if (text == nullptr) return 0;
  // Out of range, the value stops at the nearest end of an int, so that a
  // number too long for it is never cut to some small one.
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool DbParseDecimal(const char* text, long* value) {
  if (text == nullptr || *text == '\0') return false;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Tested before the digit is added: 100000000 still takes a 9 and gives 1000000009, which a
    // 32-bit long holds, while 100000001 takes no further digit.
    if (v > 100000000L) return false;
    v = v * 10 + (*p - '0');
  }
  *value = v;
  return true;
}
