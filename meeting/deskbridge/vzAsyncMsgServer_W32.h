// The message server over a named channel: the message block, Send, Done and
// Terminate events and the clients' mutex (vzMsgChannel_W32).
//
// A reply goes only to the client whose request it answers. The clients take
// turns with the mutex, which the server never takes; but a client may give
// up, die or end at any step, and anyone may set Send. So the server serves
// a Send only when the thread that set it holds the mutex, keeps a copy of
// that client's request and process id while it serves it, and signals Done
// only when the same holding of the mutex still waits, and then only for
// that holding: a later holder of the mutex passes over a Done that was
// meant for an earlier one.
#pragma once
#include <cstdint>

#include "meeting/deskbridge/vzAsyncMsgServer.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "meeting/deskbridge/vzMsgChannel_W32.h"
#include "platform/named_objects.h"

class vzAsyncMsgServer_W32 : public vzAsyncMsgServer {
 public:
  static constexpr int kWaitSend = 0;
  static constexpr int kWaitTerminate = 1;
  static constexpr int kWaitFailed = -1;

  vzAsyncMsgServer_W32();
  // Nothing is closed: the channel's objects live as long as the process.
  ~vzAsyncMsgServer_W32() override;

  void Stop() override;
  // Echoes the request: status 200, reply "<request>-done", its length.
  void ProcessMessage() override;
  bool Init() override;
  void Term() override;
  bool PrepareWait() override;
  // Waits without time-out for Send (0) or Terminate (1); kWaitFailed when
  // the wait itself fails.
  int Wait() override;
  bool FinishWait() override;
  // Sets Done, for the client being served when there is one.
  void SignalDone() override;
  // The listener loop; returns 0 when Terminate is set or the wait fails.
  virtual int Run(void* unused);
  virtual bool IsInitOk() { return m_bInitOk; }

  // The message block's fields (the block must be mapped).
  unsigned char* Block() const { return m_Channel.m_pData; }
  int32_t GetStatus() const;
  void SetStatus(int32_t status);
  // The requesting client's process id and its request text (at most 511
  // characters, into a buffer of vzChannel::kRequestSize characters): while
  // the listener serves a request, as they stood when its Send was taken.
  uint32_t GetClientProcessId() const;
  void CopyRequest(char* buffer) const;
  const char* GetReply() const;
  // Writes the reply text; false when it did not fit whole (it is then cut).
  bool WriteReply(const char* text);
  // Clears the status and the reply before a request is served, so that no
  // reply of an earlier client is read by the next.
  void ClearReply();

 protected:
  vzMsgChannel_W32 m_Channel;
  platform::NamedEvent* m_WaitPair[2];
  bool m_bInitOk;

 private:
  // Takes the request of the client whose Send the last wait took, when
  // that client holds the mutex; false (logged) for a Send of no client.
  bool TakeRequest();
  // Whether the client being served still holds the mutex as it did.
  bool RequesterWaits() const;

  int32_t m_nSender;  // the thread whose Send the last wait took
  bool m_bServing;
  platform::MutexHolding m_Serving;  // the holding of the client being served
  char m_szRequest[vzChannel::kRequestSize];
  uint32_t m_nRequester;
};
