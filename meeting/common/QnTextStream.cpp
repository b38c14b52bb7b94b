/*
 * Appends reply bytes to one string and notes separately that a write happened, so an empty reply
 * differs from none.
 */
#include "meeting/common/QnTextStream.h"

#include <cstring>

void QnTextStream::Write(const char* data, size_t length) {
  m_bWritten = true;
  if (data != nullptr && length > 0) m_text.append(data, length);
}

void QnTextStream::Write(const char* text) { Write(text, text != nullptr ? std::strlen(text) : 0); }

void QnTextStream::Clear() {
  m_text.clear();
  m_bWritten = false;
}
