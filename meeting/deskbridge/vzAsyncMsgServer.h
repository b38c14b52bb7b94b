// A message server: serves requests that arrive in a shared block, one at a
// time, until it is told to stop.
#pragma once

class vzAsyncMsgServer {
 public:
  virtual ~vzAsyncMsgServer() = default;
  virtual void Stop() = 0;
  virtual void ProcessMessage() = 0;
  virtual bool Init() = 0;
  virtual void Term() = 0;
  virtual bool PrepareWait() = 0;
  virtual int Wait() = 0;
  virtual bool FinishWait() = 0;
  virtual void SignalDone() = 0;
};
