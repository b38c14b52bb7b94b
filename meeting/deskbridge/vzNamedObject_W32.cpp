#include "meeting/deskbridge/vzNamedObject_W32.h"

#include <cstdio>
#include <string>

#include "meeting/common/QnLog.h"
#include "meeting/common/QnText.h"
#include "platform/named_objects.h"

namespace {

void LogRefusal(const char* name, const std::string& error) {
  QnLog::GetInstance()->LogError("vzNamedObject_W32: cannot create or open", name,
                                 error.c_str());
}

}  // namespace

vzNamedObject_W32::vzNamedObject_W32() { m_szName[0] = '\0'; }

vzNamedObject_W32::~vzNamedObject_W32() = default;

void vzNamedObject_W32::SetName(const char* name) {
  if (name == nullptr) return;
  QnCopyBounded(m_szName, sizeof m_szName, name);
}

void vzNamedObject_W32::FormName(char* buffer, const char* suffix) const {
  std::snprintf(buffer, kObjectNameSize, "%s%s", m_szName, suffix);
}

std::unique_ptr<platform::NamedEvent> vzNamedObject_W32::CreateNamedEvent(const char* name) {
  std::string error;
  auto event = platform::NamedEvent::Create(name, false, false, nullptr, &error);
  if (!event) LogRefusal(name, error);
  return event;
}

std::unique_ptr<platform::NamedMutex> vzNamedObject_W32::CreateNamedMutex(const char* name) {
  std::string error;
  auto mutex = platform::NamedMutex::Create(name, false, nullptr, &error);
  if (!mutex) LogRefusal(name, error);
  return mutex;
}

std::unique_ptr<platform::SharedMemory> vzNamedObject_W32::CreateNamedMemory(const char* name,
                                                                             size_t size,
                                                                             std::string* error) {
  std::string problem;
  auto memory = platform::SharedMemory::Open(name, size, nullptr, &problem);
  if (!memory) LogRefusal(name, problem);
  if (error) *error = problem;
  return memory;
}
