// A growing text buffer: the network layer writes a reply body into it, the
// reply parsers read it back as one text.
#pragma once
#include <cstddef>
#include <string>

class QnTextStream {
 public:
  QnTextStream() : m_bWritten(false) {}

  // Appends the bytes (an empty write still counts as written).
  void Write(const char* data, size_t length);
  void Write(const char* text);
  // True when nothing was ever written.
  bool IsEmpty() const { return !m_bWritten; }
  // The text written so far, terminated; null when nothing was ever written.
  // A zero byte in it ends it as a text.
  const char* GetText() const { return m_bWritten ? m_text.c_str() : nullptr; }
  size_t GetLength() const { return m_text.size(); }
  void Clear();

 private:
  std::string m_text;
  bool m_bWritten;
};
