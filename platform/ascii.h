// ASCII text. Case folding of ASCII letters only: names "without regard to
// case" in registry paths, profile files, model names and XML tags fold
// nothing else. Whole decimal numbers, as a program's arguments give them.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLowerAscii(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

inline std::string ToUpperAscii(std::string text) {
  for (char& c : text) c = UpperAscii(c);
  return text;
}

inline bool EqualNoCaseAscii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// A whole decimal number from `low` to `high`: digits alone, no sign, no
// blanks, nothing after them; false (value untouched) for anything else.
inline bool ParseWholeNumber(const char* text, uint64_t low, uint64_t high, uint64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t n = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*c - '0');
    if (n > (high - digit) / 10) return false;
    n = n * 10 + digit;
  }
  if (n < low) return false;
  *value = n;
  return true;
}

}  // namespace platform
