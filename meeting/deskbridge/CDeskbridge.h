// The desktop-sharing client service: a message server on the channel "ds"
// that serves the client processes of this machine one request at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnLookupTable.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/deskbridge/DsNotices.h"
#include "meeting/deskbridge/DsTlsRelay.h"
#include "meeting/deskbridge/vzAsyncMsgServer_W32.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "meeting/deskbridge/vzSocketTable_W32.h"
#include "platform/process_watch.h"

class QnJspResponse;
class QnModuleHost;

class CDeskbridge : public vzAsyncMsgServer_W32 {
 public:
  // Connection types of a desktop-sharing proxy request.
  static constexpr int kProxyHost = 0;
  static constexpr int kProxyJoin = 1;

  CDeskbridge();
  ~CDeskbridge() override;

  void ProcessMessage() override;
  bool Init() override;
  void Term() override;
  // The listener loop; once it has ended, the notices still due go out
  // within the stop's bound, and their worker ends.
  int Run(void* argument) override;

  void FreeUser();
  int ResetUser();
  void SetUser(const QnUser* user);
  void IncrementLoginCount(const char* clientKind);
  void DecrementLoginCount(const char* clientKind);
  bool IsAnyClientLoggedIn() const;
  int GetLoginCount(int index) const { return m_nLoginCount[index]; }
  QnUser* GetUser() const { return m_pUser; }
  char* GetJspDetails(QnJspResponse* reply, const char* key);

  // The connections of the shared desktops and their hand-over.
  bool ConnectToVncHost(const char* host, int port);
  bool ConnectToDsProxies(const char* host, const char* ports, int type,
                          const QnLookupTable* request, int sharedDesktopId);
  bool ConnectToDsProxy(const char* host, int port, int type, const QnLookupTable* request,
                        int sharedDesktopId);
  bool CreateHostSocket(int port);

  vzSocketTable_W32 m_DsData;

 protected:
  // Closes and frees the slot handed over to a client that will never read
  // its reply, as a disconnect would.
  void ReplyNotDelivered() override;
  // Closes and frees the slots of clients that have ended.
  void Tend() override;

 private:
  // Writes the status and the reply of a request. A reply that does not fit
  // the reply area is answered with 500 and a short reply instead.
  void Answer(int status, const std::string& reply);
  static bool FitsReplyArea(const std::string& reply);

  // Loads the module and runs the query; on failure logs why and releases
  // it.
  bool RunModule(QnModuleHost* host, const char* module, const std::string& query);
  // RunModule that answers 500 naming the module when it fails.
  bool CallModule(QnModuleHost* host, const char* module, const std::string& query);
  // Answers a login or registration of a device that is logged in already
  // (false), or readies the application state for one (true), keeping the
  // state it had in `stateBefore`.
  bool StartLogin(const char* kind, int* stateBefore);
  // Answers a login or registration. When the reply does not fit and the
  // 500 reply goes instead: releases the module, logs a session that the
  // module `accepted` out of the login module again, puts the application
  // state back to `stateBefore`, and gives false (nothing more is done).
  bool AnswerLogin(QnModuleHost* host, int status, const std::string& reply, bool accepted,
                   int stateBefore);
  // What a login or registration that the broker accepted leaves behind.
  void CompleteLogin(QnModuleHost* host, const char* kind);
  void DoLogin(const QnLookupTable& request, const char* text);
  void DoLogout(const QnLookupTable& request);
  void DoRegister(const QnLookupTable& request, const char* text);
  void DoRegisterApp(const char* text);
  void DoCheckDeviceInit();
  void DoShutdown();
  void DoHost(const QnLookupTable& request);
  void DoConnect(const QnLookupTable& request);
  void DoCloseSlot(const QnLookupTable& request, bool disconnect);
  // True when the notice went to the broker.
  bool NotifyBrokerOfSharedDesktopJoin(const char* alias, const char* name);
  void NotifyBrokerOfSharedDesktopLeave(const char* alias, const char* name, const char* sid);
  // The path of a leave notice; false (logged) when a value holds a control
  // character.
  bool LeavePath(const char* alias, const char* name, const char* sid, std::string* path);
  // Sends a leave notice with the network utility given; logs the answer.
  void SendLeave(const std::string& path, QnNetUtil* util);

  // The five identifiers of every broker query: "userSID=...&deviceSID=...
  // &domainSID=...&vendorSID=...&brokerSID=..." after the page. False when a
  // value holds a control character.
  bool AppendIdentifiers(std::string* path);
  // Sends a broker query to the device's broker address with `util` (the
  // service's own when null); the result of GetUrlData (-1 when there is no
  // address).
  int QueryBroker(const std::string& path, QnJspResponse* reply, QnNetUtil* util = nullptr);

  // The common last step of a connection: hands the slot's socket to the
  // requesting client and answers with the success reply of its kind.
  // Nothing is handed over once the requester no longer holds its turn (its
  // process id may be another process's by then); the slot is then closed.
  enum class HandOverKind { Direct, Proxy, Listen };
  bool HandOver(int slot, HandOverKind kind);
  // Closes the slot's socket, when there is one, and frees the slot.
  void FailSlot(int slot);
  // Shuts the slot's socket down and closes it, and writes -1 into the
  // service's table and the socket array; the slot stays taken. 0, or the
  // error of the close (a free slot has no socket to close).
  int ShutSlot(int slot);
  // Closes a slot (ShutSlot, but for one kept for an ended client, which
  // was shut when its client ended) and frees it. 0, or the error of the
  // close.
  int CloseSlot(int slot);
  // Closes a slot as a disconnect does, for a client that will not: the
  // broker is told of the leave of a joined desktop, apart from the
  // requests (m_Notices). With `keep`, for a client that has learnt its
  // slot, the slot stays that client's (KeptForEndedClient).
  void EndSlot(int slot, bool keep);
  // The slot is kept for the disconnect of a client that has ended.
  bool KeptForEndedClient(int slot) const;
  // Takes the lowest free slot (AcquireSlot), once the slots of clients
  // that have ended are closed; only when none is free, the lowest slot
  // kept for an ended client.
  bool TakeSlot(int* slot);
  // The success reply of a hand-over with the broker's values appended; when
  // that does not fit the reply area, the client cannot learn its slot, so
  // the slot is closed again.
  void AnswerHandedOver(const std::string& reply);

  int32_t m_Sockets[vzChannel::kSocketSlots];
  // What the service knows of each slot's client: the very process that
  // took its socket (none when it cannot be watched), and for a desktop
  // whose join the broker was told, what the leave tells it. Once that
  // process has ended, its slot is closed and its leave told, but the slot
  // stays the client's until its disconnect comes (from whichever process:
  // any may send it), so that this disconnect closes no other client's
  // slot; only when no other slot is free is it taken again.
  struct SlotClient {
    std::unique_ptr<platform::ProcessWatch> process;
    bool joined = false;
    std::string alias, name, sid;
    int32_t endedProcess = 0;  // the ended client's process id; 0 while it runs
    bool leaveTold = false;    // the service told its leave when it ended
  };
  SlotClient m_SlotClients[vzChannel::kSocketSlots];
  // The slot handed over while serving the request, -1 when none.
  int m_nHandedSlot;
  int32_t m_nLoginCount[2];
  QnLookupTable m_ClientKinds;
  QnUser* m_pUser;
  QnDomain m_Domain;
  QnNetUtil m_NetUtil;
  // The relays of the proxy connections on port 443.
  DsTlsRelays m_Relays;
  // The leave notices of the slots that the service closes itself, on a
  // worker and a network utility of their own (destroyed first: the worker
  // uses the members above).
  QnNetUtil m_NoticeNetUtil;
  DsNotices m_Notices;
};

// The host's device, kept by LoadListener for every request.
QnDevice* DeskbridgeDevice();
void SetDeskbridgeDevice(QnDevice* device);

// Enables the process's debug privilege: 1, or the system's error code.
int LoadSeDebugPrivilege();
