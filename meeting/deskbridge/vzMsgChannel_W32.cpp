/*
 * Forms the five object names of a request channel from one base name and makes the events and the
 * mutex under them. SetName has to run before Create, which reads the name buffers; the message
 * block is not mapped here.
 */
#include "meeting/deskbridge/vzMsgChannel_W32.h"

#include "platform/named_objects.h"

vzMsgChannel_W32::vzMsgChannel_W32() : m_pData(nullptr) {
  m_szMemName[0] = m_szSendName[0] = m_szDoneName[0] = m_szMutexName[0] =
      m_szTerminateName[0] = '\0';
}

vzMsgChannel_W32::~vzMsgChannel_W32() = default;

void vzMsgChannel_W32::SetName(const char* name) {
  vzNamedObject_W32::SetName(name);
  FormName(m_szMemName, "_Server_Msg_Mem");
  FormName(m_szSendName, "_Server_Msg_Send");
  FormName(m_szDoneName, "_Server_Msg_Done");
  FormName(m_szMutexName, "_Server_Msg_Mutex");
  FormName(m_szTerminateName, "_Server_Msg_Terminate");
}

bool vzMsgChannel_W32::Create() {
  m_hTerminate = CreateNamedEvent(m_szTerminateName);
  m_hSend = CreateNamedEvent(m_szSendName);
  m_hDone = CreateNamedEvent(m_szDoneName);
  m_hMutex = CreateNamedMutex(m_szMutexName);
  // PairWith gets the mutex by reference, so all four pointers are checked first. After a false
  // return, Close drops whatever was made.
  if (!m_hTerminate || !m_hSend || !m_hDone || !m_hMutex) return false;
  // A request and its reply go with one turn of the mutex.
  return m_hSend->PairWith(*m_hMutex) && m_hDone->PairWith(*m_hMutex);
}

void vzMsgChannel_W32::Close() {
  m_hSend.reset();
  m_hDone.reset();
  m_hTerminate.reset();
  m_hMutex.reset();
}
