#include "meeting/common/QnLookupTable.h"

#include <cstring>

#include "meeting/common/QnText.h"

namespace {

const char kEmpty[] = "";

}  // namespace

QnLookupTable::QnTableEntry::QnTableEntry() : m_pTag(nullptr), m_pValue(nullptr) {}

QnLookupTable::QnTableEntry::QnTableEntry(const char* tag, const char* value)
    : m_pTag(nullptr), m_pValue(nullptr) {
  SetTag(tag);
  SetValue(value);
}

QnLookupTable::QnTableEntry::~QnTableEntry() {
  delete[] m_pValue;
  delete[] m_pTag;
}

void QnLookupTable::QnTableEntry::SetTag(const char* tag) {
  char* copy = QnNewText(tag);
  delete[] m_pTag;
  m_pTag = copy;
}

void QnLookupTable::QnTableEntry::SetValue(const char* value) {
  char* copy = QnNewText(value);
  delete[] m_pValue;
  m_pValue = copy;
}

QnLookupTable::QnLookupTable() : QnLookupTable(10) {}

QnLookupTable::QnLookupTable(int capacity)
    : m_nCapacity(capacity > 0 ? capacity : 0),
      m_nCount(0),
      m_pEntries(new QnTableEntry[capacity > 0 ? capacity : 0]) {}

QnLookupTable::~QnLookupTable() { delete[] m_pEntries; }

bool QnLookupTable::Insert(const char* tag, const char* value) {
  if (tag == nullptr || value == nullptr) return false;
  int index = hasTag(tag);
  if (index >= 0) {
    m_pEntries[index].SetValue(value);
    return true;
  }
  if (m_nCount == m_nCapacity) GrowTable(10);
  m_pEntries[m_nCount].SetTag(tag);
  m_pEntries[m_nCount].SetValue(value);
  ++m_nCount;
  return true;
}

int QnLookupTable::hasTag(const char* tag) const {
  if (tag == nullptr) return -1;
  for (int i = 0; i < m_nCount; ++i)
    if (std::strcmp(m_pEntries[i].GetTag(), tag) == 0) return i;
  return -1;
}

const char* QnLookupTable::GetValue(const char* tag) const {
  int index = hasTag(tag);
  return index >= 0 ? m_pEntries[index].GetValue() : kEmpty;
}

void QnLookupTable::GetValue(const char* tag, char* buffer, int size) const {
  int index = hasTag(tag);
  if (index < 0 || buffer == nullptr || size <= 0) return;
  // Same rule as strncpy: zero-filled, unterminated when the value fills it.
  const char* value = m_pEntries[index].GetValue();
  size_t length = std::strlen(value);
  size_t n = length < static_cast<size_t>(size) ? length : static_cast<size_t>(size);
  std::memcpy(buffer, value, n);
  std::memset(buffer + n, 0, static_cast<size_t>(size) - n);
}

int QnLookupTable::GetMaxValueLenth() const {
  size_t longest = 0;
  for (int i = 0; i < m_nCount; ++i) {
    size_t n = std::strlen(m_pEntries[i].GetValue());
    if (n > longest) longest = n;
  }
  return static_cast<int>(longest);
}

void QnLookupTable::Clear() {
  delete[] m_pEntries;
  m_pEntries = new QnTableEntry[0];
  m_nCount = 0;
  m_nCapacity = 0;
  GrowTable(10);
}

void QnLookupTable::GrowTable(int n) {
  int capacity = m_nCapacity + n;
  QnTableEntry* entries = new QnTableEntry[capacity];
  for (int i = 0; i < m_nCapacity; ++i) {
    entries[i].SetTag(m_pEntries[i].GetTag());
    entries[i].SetValue(m_pEntries[i].GetValue());
  }
  delete[] m_pEntries;
  m_pEntries = entries;
  m_nCapacity = capacity;
}
