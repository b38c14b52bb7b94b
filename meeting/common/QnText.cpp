/*
 * Copies and compares C strings for code that keeps its text in plain char arrays. The
 * two-argument comparison measures its first text and hands over to the counted one.
 */
#include "meeting/common/QnText.h"

#include <cstring>

#include "platform/ascii.h"

using platform::LowerAscii;

char* QnNewText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

void QnCopyBounded(char* buffer, size_t size, const char* text) {
  if (buffer == nullptr || size == 0) return;
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  // With a size of 8 and a text of 10 characters, n becomes 7 and the terminator goes to
  // buffer[7].
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

bool QnEqualNoCase(const char* a, size_t n, const char* b) {
  if (a == nullptr || b == nullptr || std::strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool QnEqualNoCase(const char* a, const char* b) {
  return a != nullptr && QnEqualNoCase(a, std::strlen(a), b);
}
