// The message server over a named channel: the message block, Send, Done and
// Terminate events and the clients' mutex (vzMsgChannel_W32).
//
// A reply goes only to the client whose request it answers. The clients take
// turns with the mutex, which the server never takes; but a client may give
// up, die or end at any step, and anyone may set Send or Done. So Send and
// Done are events of the mutex's turns: a client's Send is bound to its
// holding of the mutex, and the listener, the one server of those turns,
// serves a Send only while that holding lasts. It keeps a copy of the
// client's request and process id while it serves it, and signals Done only
// for that holding, which alone takes it. A Set by anyone else is plain: it
// neither hides a client's Send nor reaches a client as its reply.
//
// One listener serves a channel at a time; clients that wait for their
// reply learn at once when it has ended.
//
// A stop (Stop, or a stop request through the channel: its Terminate set by
// anyone, also while a request is served) ends the listener after the
// request that it serves, within kStopEndMs whatever that request waits
// on: its waits on peers end within kStopWaitsMs of the stop, and each step
// that waits on the client (a hand-over, the wait for Done) gives the
// client a grace of kStopGraceMs. A reply that is not delivered is taken
// back before what it left for the client is undone, so that no client
// takes it afterwards.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#include "meeting/deskbridge/vzAsyncMsgServer.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "meeting/deskbridge/vzMsgChannel_W32.h"
#include "platform/named_objects.h"
#include "platform/wait_bound.h"

class vzAsyncMsgServer_W32 : public vzAsyncMsgServer {
 public:
  static constexpr int kWaitSend = 0;
  static constexpr int kWaitTerminate = 1;
  static constexpr int kWaitFailed = -1;

  vzAsyncMsgServer_W32();
  // Nothing is closed: the channel's objects live as long as the process.
  ~vzAsyncMsgServer_W32() override;

  // Sets Terminate, and tells a listener of this object to end even when
  // someone else takes that Set; the stop's bounds start now.
  void Stop() override;
  // Echoes the request: status 200, reply "<request>-done", its length.
  void ProcessMessage() override;
  bool Init() override;
  void Term() override;
  bool PrepareWait() override;
  // Waits without time-out for Send (0) or Terminate (1, also after Stop);
  // kWaitFailed when the wait itself fails.
  int Wait() override;
  bool FinishWait() override;
  // Sets Done, for the client being served when there is one.
  void SignalDone() override;
  // The listener loop; returns 0 when Terminate is set, the wait fails, or
  // another listener serves the channel.
  virtual int Run(void* unused);
  virtual bool IsInitOk() { return m_bInitOk; }

  // Makes the calling thread the channel's one listener (Run does it too);
  // false, logged, when another listener that runs serves it already.
  bool ClaimChannel();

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
  // While the listener serves a request: whether its client still holds the
  // mutex as it did when it sent it. Outside of one (a direct call), true.
  bool RequesterStillWaits() const { return !m_bServing || RequesterWaits(); }
  // Asks, while a request is served, that its reply count as delivered only
  // once its client has taken Done (for a reply that leaves something
  // behind for the client).
  void ConfirmDelivery() { m_bConfirmDelivery = true; }
  // Asks, while a request is served, that no reply be signalled: a stop cut
  // its serving short, and its client learns that the listener has ended.
  void WithholdReply() { m_bWithhold = true; }
  // Called when the reply to the request just served could not be
  // delivered: its client gave up or ended before it took it, a stop ended
  // its grace (the reply was taken back), or the reply was withheld.
  virtual void ReplyNotDelivered() {}
  // Called on the listener's thread while it waits for requests, at least
  // every kTendMs: for the upkeep of what clients left behind.
  virtual void Tend() {}
  static constexpr uint32_t kTendMs = 2000;
  // Whether this object was told to stop.
  bool StopAsked() const { return m_bStopAsked; }

  // The bounds of a stop, from the moment it is asked: the listener's waits
  // on peers end by kStopWaitsMs, each step that waits on the client waits
  // kStopGraceMs at the most once it sees the stop, and all of the service's
  // work, its other threads' too, is done by kStopEndMs.
  static constexpr uint32_t kStopWaitsMs = 2500;
  static constexpr uint32_t kStopGraceMs = 750;
  static constexpr uint32_t kStopEndMs = 4500;
  // The bound by which the service's other threads are done: set by a stop,
  // and once the listener has ended.
  const platform::WaitBound* EndBound() const { return &m_EndBound; }

  // The grace of one step that waits on the client: while no stop is asked
  // it lasts; once one is, it lasts kStopGraceMs from the first look that
  // sees the stop (the step's first look, when the stop came before it).
  class StopGrace {
   public:
    explicit StopGrace(const vzAsyncMsgServer_W32& server) : m_Server(server) {}
    bool Lasts();

   private:
    const vzAsyncMsgServer_W32& m_Server;
    bool m_bStarted = false;
    std::chrono::steady_clock::time_point m_End;
  };

  vzMsgChannel_W32 m_Channel;
  platform::NamedEvent* m_WaitPair[2];
  bool m_bInitOk;

 private:
  // Whether the client being served still holds the mutex as it did.
  bool RequesterWaits() const;
  // Takes the request of the client whose Send the last wait took, when
  // that client holds the mutex in the holding it sent from; false (logged)
  // for any other Send.
  bool TakeRequest();
  // Signals Done to the client served; false when it will never take it
  // (a Done that it did not take is taken back).
  bool DeliverReply();
  // On a thread of its own while the listener runs: a Terminate that it
  // takes stops this object as Stop does, so that a stop request through
  // the channel bounds the request being served as a stop of the host does.
  void WatchStopRequests();

  platform::SetOrigin m_Sender;  // who made the Send the last wait took
  bool m_bServing;
  platform::MutexHolding m_Serving;  // the holding of the client being served
  char m_szRequest[vzChannel::kRequestSize];
  uint32_t m_nRequester;
  bool m_bConfirmDelivery;
  bool m_bWithhold;
  bool m_bDoneSet;  // the last SignalDone set Done
  std::atomic<bool> m_bStopAsked;
  std::atomic<bool> m_bListening;  // WatchStopRequests watches meanwhile
  platform::WaitBound m_StopWaits;  // followed by the listener's waits
  platform::WaitBound m_EndBound;
  std::chrono::steady_clock::time_point m_NextTend;
};
