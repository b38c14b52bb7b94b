// The base of a group of named objects that share one base name.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace platform {
class NamedEvent;
class NamedMutex;
class SharedMemory;
}  // namespace platform

class vzNamedObject_W32 {
 public:
  static constexpr int kNameSize = 32;     // the base name, at most 31 characters
  static constexpr int kObjectNameSize = 64;

  vzNamedObject_W32();
  virtual ~vzNamedObject_W32();
  vzNamedObject_W32(const vzNamedObject_W32&) = delete;
  vzNamedObject_W32& operator=(const vzNamedObject_W32&) = delete;

  virtual bool Create() = 0;
  virtual void Close() = 0;
  // Keeps at most 31 characters of a non-null name.
  virtual void SetName(const char* name);
  const char* GetName() const { return m_szName; }

  // Creates, or opens when it exists, an automatic-reset event that is not
  // set. Objects of another user (or open to others) are refused with one
  // line in the error log: "<text>(ErrCode: <errno> Details: <name>: <why>)".
  static std::unique_ptr<platform::NamedEvent> CreateNamedEvent(const char* name);
  static std::unique_ptr<platform::NamedMutex> CreateNamedMutex(const char* name);
  // Creates or opens a shared block of `size` bytes, mapped for writing;
  // `code` (optional) receives the system error number of a refusal.
  static std::unique_ptr<platform::SharedMemory> CreateNamedMemory(const char* name, size_t size,
                                                                   int* code);

 protected:
  // Forms "<base name><suffix>" into a buffer of kObjectNameSize characters.
  void FormName(char* buffer, const char* suffix) const;

  char m_szName[kNameSize];
};
