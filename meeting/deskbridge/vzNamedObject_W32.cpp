/*
 * Keeps the base name of a group of objects, builds the full names from it, and wraps the
 * platform's creation calls so that a refusal is logged and comes back as a null pointer. The
 * creators are static and use none of the object's state, so the caller passes the full name.
 */
#include "meeting/deskbridge/vzNamedObject_W32.h"

#include <cstdio>
#include <string>

#include "meeting/common/QnLog.h"
#include "meeting/common/QnText.h"
#include "platform/named_objects.h"

namespace {

void LogRefusal(const char* name, int code, const std::string& error) {
  QnLog::GetInstance()->LogRefusedObject("vzNamedObject_W32: cannot create or open", name, code,
                                         error);
}

}  // namespace

vzNamedObject_W32::vzNamedObject_W32() { m_szName[0] = '\0'; }

vzNamedObject_W32::~vzNamedObject_W32() = default;

void vzNamedObject_W32::SetName(const char* name) {
  // A null keeps the earlier base name, which is empty at first.
  if (name == nullptr) return;
  QnCopyBounded(m_szName, sizeof m_szName, name);
}

void vzNamedObject_W32::FormName(char* buffer, const char* suffix) const {
  // A base name of 31 characters leaves room for a suffix of 32 and the final zero (31 + 32 + 1 =
  // 64); a longer one is cut.
  std::snprintf(buffer, kObjectNameSize, "%s%s", m_szName, suffix);
}

std::unique_ptr<platform::NamedEvent> vzNamedObject_W32::CreateNamedEvent(const char* name) {
  std::string error;
  int code = 0;
  auto event = platform::NamedEvent::Create(name, false, false, nullptr, &error, &code);
  if (!event) LogRefusal(name, code, error);
  return event;
}

std::unique_ptr<platform::NamedMutex> vzNamedObject_W32::CreateNamedMutex(const char* name) {
  std::string error;
  int code = 0;
  auto mutex = platform::NamedMutex::Create(name, false, nullptr, &error, &code);
  if (!mutex) LogRefusal(name, code, error);
  return mutex;
}

std::unique_ptr<platform::SharedMemory> vzNamedObject_W32::CreateNamedMemory(const char* name,
                                                                             size_t size,
                                                                             int* code) {
  std::string error;
  int number = 0;
  auto memory = platform::SharedMemory::Open(name, size, nullptr, &error, &number);
  if (!memory) LogRefusal(name, number, error);
  if (code) *code = number;
  return memory;
}
