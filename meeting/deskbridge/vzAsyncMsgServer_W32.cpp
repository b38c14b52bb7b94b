#include "meeting/deskbridge/vzAsyncMsgServer_W32.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "meeting/common/QnLog.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "platform/named_objects.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

// How often the listener looks whether this object was told to stop.
constexpr uint32_t kStopLookMs = 250;
// How often the watcher of stop requests looks whether the listener still
// runs: the end of a run waits for it.
constexpr uint32_t kWatchLookMs = 50;
// How long the listener waits for a client to take a Done that it must
// take, while the client still holds its turn and no stop is asked.
constexpr auto kDeliveryBound = std::chrono::seconds(5);

}  // namespace

vzAsyncMsgServer_W32::vzAsyncMsgServer_W32()
    : m_WaitPair{nullptr, nullptr},
      m_bInitOk(false),
      m_bServing(false),
      m_nRequester(0),
      m_bConfirmDelivery(false),
      m_bWithhold(false),
      m_bDoneSet(false),
      m_bStopAsked(false),
      m_bListening(false) {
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
  m_StopWaits.EndWithin(kStopWaitsMs);
  m_EndBound.EndWithin(kStopEndMs);
  m_bStopAsked = true;
  if (m_Channel.m_hTerminate) m_Channel.m_hTerminate->Set();
}

bool vzAsyncMsgServer_W32::StopGrace::Lasts() {
  if (!m_Server.StopAsked()) return true;
  const auto now = std::chrono::steady_clock::now();
  if (!m_bStarted) {
    m_bStarted = true;
    m_End = now + std::chrono::milliseconds(kStopGraceMs);
  }
  return now < m_End;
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
  // In slices, so that a Stop of this object ends the wait even when another
  // process took its Set of Terminate, and so that the service tends what
  // clients left behind, however often requests come.
  for (;;) {
    if (m_bStopAsked) return kWaitTerminate;
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_NextTend) {
      Tend();
      m_NextTend = now + std::chrono::milliseconds(kTendMs);
    }
    size_t index = 0;
    m_Sender = platform::SetOrigin{};
    platform::WaitResult result =
        platform::WaitForAnyEvent(m_WaitPair, 2, kStopLookMs, &index, &m_Sender);
    if (result == platform::WaitResult::Signaled) return index == 0 ? kWaitSend : kWaitTerminate;
    if (result != platform::WaitResult::Timeout) return kWaitFailed;
  }
}

void vzAsyncMsgServer_W32::SignalDone() {
  m_bDoneSet = false;
  if (!m_Channel.m_hDone) return;
  m_bDoneSet = m_bServing ? m_Channel.m_hDone->SetFor(m_Serving) : m_Channel.m_hDone->Set();
  if (!m_bDoneSet) Log()->Log("vzAsyncMsgServer_W32::SignalDone could not set Done", QnLog::kError);
}

bool vzAsyncMsgServer_W32::ClaimChannel() {
  if (!m_Channel.m_hMutex || !m_Channel.m_hTerminate) return false;
  std::string why;
  if (!m_Channel.m_hMutex->Serve(&why)) {
    Log()->Log(("vzAsyncMsgServer_W32::Run another listener serves the channel " +
                std::string(m_Channel.GetName()) + ": " + why)
                   .c_str(),
               QnLog::kError);
    return false;
  }
  // A Terminate set while no listener ran was meant for none that runs now.
  m_Channel.m_hTerminate->Reset();
  return true;
}

bool vzAsyncMsgServer_W32::TakeRequest() {
  if (!m_Channel.m_hMutex || !m_Channel.m_pData) return false;
  m_Serving = m_Channel.m_hMutex->Holding();
  // A client's own Send is bound to its holding of the mutex; any other
  // was set by a process that does not take its turn, or in a turn that is
  // over (its client gave up or ended).
  bool waiting = m_Sender.bound && m_Serving.held && m_Serving == m_Sender.holding;
  if (waiting) {
    std::memcpy(m_szRequest, Block() + vzChannel::kRequestOffset, vzChannel::kRequestSize);
    m_szRequest[vzChannel::TextLength(m_szRequest, 0, vzChannel::kRequestSize)] = '\0';
    m_nRequester = vzChannel::ReadUInt32(Block(), vzChannel::kProcessIdOffset);
    // The copy is the client's own only when it held the mutex throughout.
    waiting = RequesterWaits();
  }
  if (!waiting) {
    Log()->Log(m_Sender.bound
                   ? "vzAsyncMsgServer_W32::Run ignored a Send of a turn that is over, thread "
                   : "vzAsyncMsgServer_W32::Run ignored a Send of no client that holds the mutex, "
                     "thread ",
               m_Sender.thread, QnLog::kNormal);
  }
  return waiting;
}

bool vzAsyncMsgServer_W32::RequesterWaits() const {
  return m_Channel.m_hMutex && m_Channel.m_hMutex->Holding() == m_Serving;
}

bool vzAsyncMsgServer_W32::DeliverReply() {
  if (!RequesterWaits()) return false;
  SignalDone();
  if (!m_bDoneSet) return false;
  if (!m_bConfirmDelivery) return true;
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryBound;
  StopGrace grace(*this);
  while (m_Channel.m_hDone->PendingFor(m_Serving)) {
    // Given up: the client's turn is over, or a stop has given it its grace.
    if (!RequesterWaits() || !grace.Lasts()) break;
    // A client that holds its turn and has not yet taken its reply may
    // still, later: its reply counts as delivered.
    if (!StopAsked() && std::chrono::steady_clock::now() > deadline) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // A Done that was taken is delivered. One that was not is taken back, in
  // one step with the look, before anything of the reply is undone: no
  // client can take it afterwards.
  return !m_Channel.m_hDone->WithdrawFor(m_Serving);
}

void vzAsyncMsgServer_W32::WatchStopRequests() {
  while (m_bListening && !m_bStopAsked) {
    platform::WaitResult result = m_Channel.m_hTerminate->Wait(kWatchLookMs);
    if (result == platform::WaitResult::Signaled) {
      Log()->Log("vzAsyncMsgServer_W32 a stop request came through the channel", QnLog::kNormal);
      Stop();
      return;
    }
    if (result != platform::WaitResult::Timeout)
      std::this_thread::sleep_for(std::chrono::milliseconds(kWatchLookMs));
  }
}

int vzAsyncMsgServer_W32::Run(void*) {
  if (!ClaimChannel()) return 0;
  // The bounds of an earlier run's stop are over; a stop asked before this
  // run began still ends it at once.
  m_StopWaits.Clear();
  m_EndBound.Clear();
  platform::FollowWaitBound(&m_StopWaits);
  m_bListening = true;
  std::thread watcher(&vzAsyncMsgServer_W32::WatchStopRequests, this);
  for (;;) {
    int result = Wait();
    if (result == kWaitSend) {
      if (!TakeRequest()) continue;
      m_bServing = true;
      m_bConfirmDelivery = false;
      m_bWithhold = false;
      ClearReply();
      ProcessMessage();
      if (m_bWithhold) {
        Log()->Log("vzAsyncMsgServer_W32::Run the service stops: no reply for process ",
                   static_cast<int>(m_nRequester), QnLog::kNormal);
        ReplyNotDelivered();
      } else if (!DeliverReply()) {
        Log()->Log("vzAsyncMsgServer_W32::Run the reply was not delivered (the client gave up "
                   "or ended, or a stop ended its grace), process ",
                   static_cast<int>(m_nRequester), QnLog::kNormal);
        ReplyNotDelivered();
      }
      m_bServing = false;
    } else if (result == kWaitTerminate) {
      break;
    } else {
      // A wait that fails once fails again at once: stop rather than spin.
      Log()->Log("vzAsyncMsgServer_W32::Run wait failed, listener ends", QnLog::kError);
      break;
    }
  }
  m_bListening = false;
  watcher.join();
  platform::FollowWaitBound(nullptr);
  if (m_Channel.m_hMutex) m_Channel.m_hMutex->StopServing();
  // What the service's other threads still do is done within a stop's
  // bound, from now when none was asked.
  m_EndBound.EndWithin(kStopEndMs);
  m_bStopAsked = false;
  return 0;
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
