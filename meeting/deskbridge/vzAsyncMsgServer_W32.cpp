#include "meeting/deskbridge/vzAsyncMsgServer_W32.h"

#include <cstring>
#include <string>

#include "meeting/common/QnLog.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "platform/named_objects.h"

namespace {
QnLog* Log() { return QnLog::GetInstance(); }
}  // namespace

vzAsyncMsgServer_W32::vzAsyncMsgServer_W32()
    : m_WaitPair{nullptr, nullptr},
      m_bInitOk(false),
      m_nSender(0),
      m_bServing(false),
      m_nRequester(0) {
  m_szRequest[0] = '\0';
}

vzAsyncMsgServer_W32::~vzAsyncMsgServer_W32() = default;

bool vzAsyncMsgServer_W32::Init() {
  if (!m_Channel.Create()) return false;
  Log()->Log("vzAsyncMsgServer_W32::Init creating file map", m_Channel.GetMemName(),
             QnLog::kNormal);
  int error = 0;
  m_Channel.m_hMem = vzNamedObject_W32::CreateNamedMemory(m_Channel.GetMemName(),
                                                          vzChannel::kMsgBlockSize, &error);
  if (!m_Channel.m_hMem) {
    Log()->Log("vzAsyncMsgServer_W32::Init GetLastError() = ", error, QnLog::kNormal);
    Log()->Log("vzAsyncMsgServer_W32::Init m_DsData m_hSocketMap not created successfully!",
               QnLog::kNormal);
    return false;
  }
  m_Channel.m_pData = static_cast<unsigned char*>(m_Channel.m_hMem->data());
  m_WaitPair[0] = m_Channel.m_hSend.get();
  m_WaitPair[1] = m_Channel.m_hTerminate.get();
  return true;
}

void vzAsyncMsgServer_W32::Term() {
  m_Channel.Close();
  m_WaitPair[0] = m_WaitPair[1] = nullptr;
  m_Channel.m_pData = nullptr;
  m_Channel.m_hMem.reset();
}

void vzAsyncMsgServer_W32::Stop() {
  if (m_Channel.m_hTerminate) m_Channel.m_hTerminate->Set();
}

void vzAsyncMsgServer_W32::ProcessMessage() {
  char request[vzChannel::kRequestSize];
  CopyRequest(request);
  std::string reply = std::string(request) + "-done";
  SetStatus(200);
  WriteReply(reply.c_str());
  vzChannel::WriteInt32(Block(), vzChannel::kReplyLengthOffset,
                        static_cast<int32_t>(std::strlen(GetReply())));
}

bool vzAsyncMsgServer_W32::PrepareWait() { return true; }

bool vzAsyncMsgServer_W32::FinishWait() { return true; }

int vzAsyncMsgServer_W32::Wait() {
  if (m_WaitPair[0] == nullptr || m_WaitPair[1] == nullptr) return kWaitFailed;
  size_t index = 0;
  m_nSender = 0;
  platform::WaitResult result =
      platform::WaitForAnyEvent(m_WaitPair, 2, platform::kWaitInfinite, &index, &m_nSender);
  if (result != platform::WaitResult::Signaled) return kWaitFailed;
  return index == 0 ? kWaitSend : kWaitTerminate;
}

void vzAsyncMsgServer_W32::SignalDone() {
  if (!m_Channel.m_hDone) return;
  bool set = m_bServing ? m_Channel.m_hDone->SetFor(m_Serving) : m_Channel.m_hDone->Set();
  if (!set) Log()->Log("vzAsyncMsgServer_W32::SignalDone could not set Done", QnLog::kError);
}

bool vzAsyncMsgServer_W32::TakeRequest() {
  if (!m_Channel.m_hMutex || !m_Channel.m_pData) return false;
  m_Serving = m_Channel.m_hMutex->Holding();
  bool waiting = m_Serving.held && m_Serving.thread == m_nSender;
  if (waiting) {
    std::memcpy(m_szRequest, Block() + vzChannel::kRequestOffset, vzChannel::kRequestSize);
    m_szRequest[vzChannel::TextLength(m_szRequest, 0, vzChannel::kRequestSize)] = '\0';
    m_nRequester = vzChannel::ReadUInt32(Block(), vzChannel::kProcessIdOffset);
    // The copy is the client's own only when it held the mutex throughout.
    waiting = RequesterWaits();
  }
  // Otherwise the Send was set by a client that gave up or ended, or by a
  // process that does not take its turn.
  if (!waiting)
    Log()->Log("vzAsyncMsgServer_W32::Run ignored a Send of no client that holds the mutex, "
               "thread ",
               m_nSender, QnLog::kNormal);
  return waiting;
}

bool vzAsyncMsgServer_W32::RequesterWaits() const {
  return m_Channel.m_hMutex && m_Channel.m_hMutex->Holding() == m_Serving;
}

int vzAsyncMsgServer_W32::Run(void*) {
  for (;;) {
    int result = Wait();
    if (result == kWaitSend) {
      if (!TakeRequest()) continue;
      m_bServing = true;
      ClearReply();
      ProcessMessage();
      if (RequesterWaits()) {
        SignalDone();
      } else {
        Log()->Log("vzAsyncMsgServer_W32::Run the client gave up or ended before its reply, "
                   "process ",
                   static_cast<int>(m_nRequester), QnLog::kNormal);
      }
      m_bServing = false;
    } else if (result == kWaitTerminate) {
      return 0;
    } else {
      // A wait that fails once fails again at once: stop rather than spin.
      Log()->Log("vzAsyncMsgServer_W32::Run wait failed, listener ends", QnLog::kError);
      return 0;
    }
  }
}

int32_t vzAsyncMsgServer_W32::GetStatus() const {
  return vzChannel::ReadInt32(Block(), vzChannel::kStatusOffset);
}

void vzAsyncMsgServer_W32::SetStatus(int32_t status) {
  vzChannel::WriteInt32(Block(), vzChannel::kStatusOffset, status);
}

uint32_t vzAsyncMsgServer_W32::GetClientProcessId() const {
  if (m_bServing) return m_nRequester;
  return vzChannel::ReadUInt32(Block(), vzChannel::kProcessIdOffset);
}

void vzAsyncMsgServer_W32::CopyRequest(char* buffer) const {
  const unsigned char* from = Block() + vzChannel::kRequestOffset;
  if (m_bServing) from = reinterpret_cast<const unsigned char*>(m_szRequest);
  size_t n = vzChannel::TextLength(from, 0, vzChannel::kRequestSize);
  std::memcpy(buffer, from, n);
  buffer[n] = '\0';
}

const char* vzAsyncMsgServer_W32::GetReply() const {
  return reinterpret_cast<const char*>(Block() + vzChannel::kReplyOffset);
}

bool vzAsyncMsgServer_W32::WriteReply(const char* text) {
  return vzChannel::WriteText(Block(), vzChannel::kReplyOffset, vzChannel::kReplySize, text);
}

void vzAsyncMsgServer_W32::ClearReply() {
  SetStatus(0);
  WriteReply("");
}
