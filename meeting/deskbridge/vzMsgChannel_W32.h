// The request channel's objects: the message block, the Send, Done and
// Terminate events and the clients' mutex.
#pragma once
#include <memory>

#include "meeting/deskbridge/vzNamedObject_W32.h"

class vzMsgChannel_W32 : public vzNamedObject_W32 {
 public:
  vzMsgChannel_W32();
  ~vzMsgChannel_W32() override;

  // Makes the Terminate, Send and Done events and the mutex, in this order,
  // and makes Send and Done events of the mutex's turns.
  bool Create() override;
  void Close() override;
  // Keeps the base name and forms the five object names from it.
  void SetName(const char* name) override;

  const char* GetMemName() const { return m_szMemName; }
  const char* GetSendName() const { return m_szSendName; }
  const char* GetDoneName() const { return m_szDoneName; }
  const char* GetMutexName() const { return m_szMutexName; }
  const char* GetTerminateName() const { return m_szTerminateName; }

  // Set by the server's Init, which maps the block.
  std::unique_ptr<platform::SharedMemory> m_hMem;
  std::unique_ptr<platform::NamedEvent> m_hSend;
  std::unique_ptr<platform::NamedEvent> m_hDone;
  std::unique_ptr<platform::NamedMutex> m_hMutex;
  std::unique_ptr<platform::NamedEvent> m_hTerminate;
  unsigned char* m_pData;

 private:
  char m_szMemName[kObjectNameSize];
  char m_szSendName[kObjectNameSize];
  char m_szDoneName[kObjectNameSize];
  char m_szMutexName[kObjectNameSize];
  char m_szTerminateName[kObjectNameSize];
};
