// The message server over a named channel: the message block, Send, Done and
// Terminate events and the clients' mutex (vzMsgChannel_W32).
#pragma once
#include <cstdint>

#include "meeting/deskbridge/vzAsyncMsgServer.h"
#include "meeting/deskbridge/vzMsgChannel_W32.h"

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
  void SignalDone() override;
  // The listener loop; returns 0 when Terminate is set or the wait fails.
  virtual int Run(void* unused);
  virtual bool IsInitOk() { return m_bInitOk; }

  // The message block's fields (the block must be mapped).
  unsigned char* Block() const { return m_Channel.m_pData; }
  int32_t GetStatus() const;
  void SetStatus(int32_t status);
  uint32_t GetClientProcessId() const;
  // Copies the request text (at most 511 characters) into `buffer`, which
  // holds vzChannel::kRequestSize characters.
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
};
