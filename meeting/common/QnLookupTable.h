// A small tag/value table of owned texts, looked up by tag.
#pragma once
#include <cstdint>

#include "meeting/common/QnExport.h"

class QN_EXPORT QnLookupTable {
 public:
  class QN_EXPORT QnTableEntry {
   public:
    QnTableEntry();
    QnTableEntry(const char* tag, const char* value);
    ~QnTableEntry();
    // Entries own their texts; copying one would make two owners.
    QnTableEntry(const QnTableEntry&) = delete;
    QnTableEntry& operator=(const QnTableEntry&) = delete;

    const char* GetTag() const { return m_pTag; }
    const char* GetValue() const { return m_pValue; }
    void SetTag(const char* tag);
    void SetValue(const char* value);

   private:
    char* m_pTag;
    char* m_pValue;
  };

  QnLookupTable();
  explicit QnLookupTable(int capacity);
  ~QnLookupTable();
  QnLookupTable(const QnLookupTable&) = delete;
  QnLookupTable& operator=(const QnLookupTable&) = delete;

  // Adds the pair, or replaces the value of an existing tag; false when
  // either text is null.
  bool Insert(const char* tag, const char* value);
  // Index of the tag, -1 when absent.
  int hasTag(const char* tag) const;
  // The value, or a shared empty text when the tag is absent; never null.
  const char* GetValue(const char* tag) const;
  // Copies the value into the buffer with at most `size` characters and
  // zero-fills the rest of them; a value of `size` characters or more is cut
  // and then not terminated, so callers pass one less than their buffer.
  // The buffer is left alone when the tag is absent.
  void GetValue(const char* tag, char* buffer, int size) const;
  int GetMaxValueLenth() const;
  void Clear();

  int GetCount() const { return m_nCount; }
  int GetCapacity() const { return m_nCapacity; }

 private:
  void GrowTable(int n);

  int32_t m_nCapacity;
  int32_t m_nCount;
  QnTableEntry* m_pEntries;
};
