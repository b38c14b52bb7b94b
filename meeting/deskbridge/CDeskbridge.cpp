// The service object: its start, the request dispatcher and the operations
// that need neither a module nor the broker.
#include "meeting/deskbridge/CDeskbridge.h"

#include <atomic>
#include <cstring>
#include <string>

#include "meeting/common/QnLog.h"
#include "meeting/common/QnPeerModule.h"
#include "meeting/common/QnText.h"
#include "meeting/deskbridge/DeskbridgeText.h"
#include "platform/named_objects.h"
#include "platform/socket_handover.h"
#include "platform/sockets.h"

namespace {

// Asks for the instance at each call, so no pointer is kept here past a release of the singleton.
QnLog* Log() { return QnLog::GetInstance(); }

const char kMalformed[] = "Malformed Request.\n\n";
const char kUnknown[] = "Unknown Request.\n\n";
const char kMissingOffset[] = "Disconnect did no recieve offset value!!!!\n\n";
const char kReplyTooLong[] = "qnstatus=500&origin=varzo&result=reply too long.\n\n";

// Atomic, so it can be set and read on different threads. The service borrows the device and does
// not delete it.
std::atomic<QnDevice*> g_pDevice{nullptr};

}  // namespace

QnDevice* DeskbridgeDevice() { return g_pDevice.load(); }

void SetDeskbridgeDevice(QnDevice* device) { g_pDevice = device; }

// A constructor cannot return a failure, so the result of Init is kept in m_bInitOk. The notice
// callback captures this object and has a net util of its own, apart from the one used for
// requests.
CDeskbridge::CDeskbridge()
    : m_nHandedSlot(-1),
      m_pUser(nullptr),
      m_Notices([this](const std::string& path) { SendLeave(path, &m_NoticeNetUtil); },
                EndBound()) {
  // The table starts with no sockets, so that closing an untouched slot cannot hit a real
  // descriptor.
  for (int32_t& s : m_Sockets) s = platform::kNoSocket;
  m_Channel.SetName(vzChannel::kDeskbridgeChannel);
  m_DsData.SetName(vzChannel::kDeskbridgeChannel);
  // Both names must be set before this call, which creates the events and the socket map under
  // names taken from them.
  m_bInitOk = Init();
  m_nLoginCount[0] = m_nLoginCount[1] = 0;
  // The values are indexes into m_nLoginCount, kept as text because the table holds strings.
  m_ClientKinds.Insert("vzdesktop", "0");
  m_ClientKinds.Insert("vncviewer", "1");
  m_Domain.Load();
  SelectUserAgent();
}

// The relays are cleared explicitly while the other members still exist, ahead of the automatic
// destruction.
CDeskbridge::~CDeskbridge() {
  m_Relays.Clear();
  FreeUser();
}

// Sets up the message server, the events and the shared socket map. The events are tried and the
// names logged even after the server failed, so that the log shows the names in that case too.
bool CDeskbridge::Init() {
  bool serverOk = vzAsyncMsgServer_W32::Init();
  bool eventsOk = m_DsData.Create();
  Log()->Log("CDeskbridge::m_DsData appName=", m_DsData.GetName(), QnLog::kNormal);
  Log()->Log("CDeskbridge::m_DsData SocketMapName=", m_DsData.GetSocketMapName(), QnLog::kNormal);
  Log()->Log("CDeskbridge::m_DsData SocketWaitName=", m_DsData.GetSocketWaitName(),
             QnLog::kNormal);
  Log()->Log("CDeskbridge::m_DsData ClientContactName=", m_DsData.GetClientContactName(),
             QnLog::kNormal);
  if (!serverOk) return false;
  // Events that another user holds refuse the whole channel.
  if (!eventsOk) return false;
  Log()->Log("m_DsData Socket map name = ", m_DsData.GetSocketMapName(), QnLog::kNormal);
  Log()->Log("sizeof(SOCKET) = ", 4, QnLog::kNormal);
  int error = 0;
  m_DsData.m_hSocketMap = vzNamedObject_W32::CreateNamedMemory(
      m_DsData.GetSocketMapName(), vzChannel::kSocketMapSize, &error);
  Log()->Log("after CreateFileMapping", QnLog::kNormal);
  if (!m_DsData.m_hSocketMap) {
    Log()->Log("CDeskbridge::Init GetLastError() = ", error, QnLog::kNormal);
    Log()->Log("CDeskbridge::Init m_DsData m_hSocketMap not created successfully!",
               QnLog::kNormal);
    return false;
  }
  Log()->Log("m_DsData.m_hSocketMap OK", QnLog::kNormal);
  Log()->Log("SIZE = ", static_cast<int>(vzChannel::kSocketMapSize), QnLog::kNormal);
  // Points into the mapping and is valid just as long as m_hSocketMap holds it.
  m_DsData.m_pSocket = static_cast<unsigned char*>(m_DsData.m_hSocketMap->data());
  Log()->Log("m_DsData.m_pSocket OK", QnLog::kNormal);
  return true;
}

void CDeskbridge::Term() {
  vzAsyncMsgServer_W32::Term();
  m_DsData.Close();
  // Cleared before the mapping is released, since it points into it.
  m_DsData.m_pSocket = nullptr;
  m_DsData.m_hSocketMap.reset();
}

int CDeskbridge::Run(void* argument) {
  int result = vzAsyncMsgServer_W32::Run(argument);
  // Comes after the server loop has returned, when that loop can post no more leave notices.
  m_Notices.Finish();
  return result;
}

void CDeskbridge::FreeUser() {
  delete m_pUser;
  m_pUser = nullptr;
}

// The old user is gone even when loading fails; the caller learns of that from the result.
int CDeskbridge::ResetUser() {
  FreeUser();
  m_pUser = new QnUser();
  return m_pUser->Load();
}

// Stores a copy, so the caller keeps its object; null loads the user anew. The argument must not
// be the service's own user, which is freed before the copy is made.
void CDeskbridge::SetUser(const QnUser* user) {
  if (user == nullptr) {
    ResetUser();
    return;
  }
  FreeUser();
  m_pUser = new QnUser();
  m_pUser->CopyFrom(user);
}

void CDeskbridge::IncrementLoginCount(const char* clientKind) {
  int index = DbIntValue(m_ClientKinds.GetValue(clientKind ? clientKind : ""));
  // An index outside 0 and 1 falls to the first counter. The decrement uses the same rule, so a
  // login and its logout meet in one counter.
  if (index < 0 || index > 1) index = 0;
  ++m_nLoginCount[index];
}

void CDeskbridge::DecrementLoginCount(const char* clientKind) {
  int index = DbIntValue(m_ClientKinds.GetValue(clientKind ? clientKind : ""));
  if (index < 0 || index > 1) index = 0;
  // A logout without its login must not make the count negative: a negative
  // count would read as "someone is logged in" for ever.
  if (m_nLoginCount[index] > 0) --m_nLoginCount[index];
}

bool CDeskbridge::IsAnyClientLoggedIn() const {
  return m_nLoginCount[0] != 0 || m_nLoginCount[1] != 0;
}

bool CDeskbridge::FitsReplyArea(const std::string& reply) {
  // Strictly less, because the terminator needs a byte: an area of 100 bytes takes at most 99
  // characters.
  return reply.size() < vzChannel::kReplySize;
}

void CDeskbridge::Answer(int status, const std::string& reply) {
  // A reply that does not fit is replaced as a whole, since a cut one could look complete to the
  // client.
  if (!FitsReplyArea(reply)) {
    Log()->Log("CDeskbridge reply too long for the reply area, length ",
               static_cast<int>(reply.size()), QnLog::kNormal);
    SetStatus(500);
    WriteReply(kReplyTooLong);
    return;
  }
  SetStatus(status);
  WriteReply(reply.c_str());
}

// Works on a copy of the request: parses it into a table, then hands it to one operation by name,
// ignoring case. An operation that needs the unparsed request also gets the text.
void CDeskbridge::ProcessMessage() {
  // Forgets the slot of the previous request, so that an unread reply to this one cannot close it.
  m_nHandedSlot = -1;
  char text[vzChannel::kRequestSize];
  CopyRequest(text);
  SetDevicePointer(DeskbridgeDevice());
  QnLookupTable request;
  QnPeerModule::ParseResponse(text, &request);
  Log()->Log(DbFormat("CDeskbridge Processing request for %u", GetClientProcessId()).c_str(),
             QnLog::kNormal);
  // hasTag gives a negative number for a missing tag, so 0 counts as found.
  if (request.hasTag("operation") < 0) {
    Answer(455, kMalformed);
    return;
  }
  const char* operation = request.GetValue("operation");
  if (QnEqualNoCase(operation, "login")) {
    DoLogin(request, text);
  } else if (QnEqualNoCase(operation, "logout")) {
    DoLogout(request);
  } else if (QnEqualNoCase(operation, "host")) {
    DoHost(request);
  } else if (QnEqualNoCase(operation, "stophosting")) {
    DoCloseSlot(request, false);
  } else if (QnEqualNoCase(operation, "connect")) {
    DoConnect(request);
  } else if (QnEqualNoCase(operation, "disconnect")) {
    DoCloseSlot(request, true);
  } else if (QnEqualNoCase(operation, "checkdeviceinit")) {
    DoCheckDeviceInit();
  } else if (QnEqualNoCase(operation, "register")) {
    DoRegister(request, text);
  } else if (QnEqualNoCase(operation, "registerapp")) {
    DoRegisterApp(text);
  } else if (QnEqualNoCase(operation, "shutdownvarzo")) {
    DoShutdown();
  } else {
    Answer(455, kUnknown);
  }
}

void CDeskbridge::DoCheckDeviceInit() {
  QnDevice* device = DeskbridgeDevice();
  // Without a device the answer is 404, the same as for one that is not initialized.
  int status = device && device->IsDeviceInitialized() ? 200 : 404;
  Answer(status, DbFormat("qnstatus=%d\n\n", status));
}

void CDeskbridge::DoShutdown() {
  QnDevice* device = DeskbridgeDevice();
  // Without a device nothing can object to the shutdown, so the answer is 200.
  int result = device ? device->CheckShutdown() : 200;
  Answer(result, DbFormat("qnstatus=%d\n\n", result));
}

// Serves both "stophosting" and "disconnect"; the latter also tells the broker. The checks come
// before the close, so a refused request leaves the slot as it was.
void CDeskbridge::DoCloseSlot(const QnLookupTable& request, bool disconnect) {
  long slot = -1;
  // Only a slot of the table may be closed. The service's handle of a free
  // slot is "no socket", whose close closes nothing and reports the error.
  if (request.hasTag("offset") < 0 || !DbParseDecimal(request.GetValue("offset"), &slot) ||
      slot < 0 || slot >= vzChannel::kSocketSlots) {
    Answer(500, kMissingOffset);
    return;
  }
  if (disconnect && (DbHasControlCharacter(request.GetValue("alias")) ||
                     DbHasControlCharacter(request.GetValue("shareddesktopname")) ||
                     DbHasControlCharacter(request.GetValue("shareddesktopsid")))) {
    // These go to the broker with the leave notice.
    Answer(455, kMalformed);
    return;
  }
  int n = static_cast<int>(slot);
  // The late disconnect of a client that has ended: its slot was closed,
  // and a joined desktop's leave told, when the client ended.
  const bool ended = KeptForEndedClient(n);
  // Must be read before CloseSlot, which resets the slot's client record.
  const bool leaveTold = ended && m_SlotClients[n].leaveTold;
  if (ended)
    Log()->Log(DbFormat("CDeskbridge releasing slot %d, kept for its client process %d that "
                        "has ended",
                        n, static_cast<int>(m_SlotClients[n].endedProcess))
                   .c_str(),
               QnLog::kNormal);
  int error = CloseSlot(n);
  if (error == 0) {
    Answer(200, "success!\n\n");
  } else {
    Answer(500, DbFormat("closesocket failed due to error code %u\n\n",
                         static_cast<unsigned>(error)));
  }
  if (!disconnect) {
    Log()->Log("StopHosting Releasing socket ", n, QnLog::kNormal);
    return;
  }
  // The broker heard of this leave when the client ended, and a second notice would repeat it.
  if (leaveTold) return;
  NotifyBrokerOfSharedDesktopLeave(request.GetValue("alias"), request.GetValue("shareddesktopname"),
                                   request.GetValue("shareddesktopsid"));
}

// Closes the socket and marks the entry as empty in the table and in the shared map, where slot n
// lies at byte 4 * n, so slot 3 at 12. The slot itself stays in use until ReleaseSlot.
int CDeskbridge::ShutSlot(int slot) {
  // What the shutdown gives does not matter (a listening socket has nothing
  // to shut down); a free slot has no socket at all.
  if (m_Sockets[slot] != platform::kNoSocket)
    platform::ShutdownSocket(m_Sockets[slot], platform::ShutdownMode::Both);
  int error = platform::CloseSocketChecked(m_Sockets[slot]);
  m_Sockets[slot] = platform::kNoSocket;
  vzChannel::WriteInt32(m_DsData.m_pSocket, 4 * static_cast<size_t>(slot), -1);
  return error;
}

// Frees the slot for reuse. A kept slot had its socket closed when its client ended, so it reports
// success without a second close. That must be asked before the record is reset, because the
// answer comes from the record.
int CDeskbridge::CloseSlot(int slot) {
  int error = KeptForEndedClient(slot) ? 0 : ShutSlot(slot);
  m_SlotClients[slot] = SlotClient{};
  m_DsData.ReleaseSlot(slot);
  return error;
}

bool CDeskbridge::KeptForEndedClient(int slot) const {
  return m_DsData.IsInUse(slot) && m_SlotClients[slot].endedProcess != 0;
}

// Ends a slot whose client is gone or never learnt of it. With `keep` the socket is closed but the
// number stays taken, so that a late disconnect from that client does not meet a new owner's
// socket.
void CDeskbridge::EndSlot(int slot, bool keep) {
  // Taken out first, because both branches reset the record while the leave notice still needs its
  // names.
  SlotClient client = std::move(m_SlotClients[slot]);
  if (keep) {
    ShutSlot(slot);
    m_SlotClients[slot] = SlotClient{};
    // Zero means "not kept", so an unknown process is recorded as -1.
    m_SlotClients[slot].endedProcess = client.process ? client.process->pid() : -1;
    m_SlotClients[slot].leaveTold = client.joined;
  } else {
    CloseSlot(slot);
  }
  // The leave is posted to the notice queue, not sent to the broker from here.
  std::string path;
  if (client.joined && LeavePath(client.alias.c_str(), client.name.c_str(), client.sid.c_str(), &path))
    m_Notices.Post(std::move(path));
}

void CDeskbridge::ReplyNotDelivered() {
  if (m_DsData.IsInUse(m_nHandedSlot)) {
    Log()->Log("CDeskbridge closing the slot of a reply never read, slot ", m_nHandedSlot,
               QnLog::kNormal);
    // Its client never learnt the slot: nothing is kept for it.
    EndSlot(m_nHandedSlot, false);
  }
  // What the client could not remove itself when it was killed.
  platform::RemoveEndedReceivers();
}

// Looks for slots in use whose client process has ended. EndSlot leaves a record without a
// process, so the next pass skips a slot that was handled already.
void CDeskbridge::Tend() {
  bool closed = false;
  for (int slot = 0; slot < vzChannel::kSocketSlots; ++slot) {
    const SlotClient& client = m_SlotClients[slot];
    if (!m_DsData.IsInUse(slot) || !client.process || !client.process->Ended()) continue;
    Log()->Log(DbFormat("CDeskbridge closing slot %d, whose client process %d has ended", slot,
                        static_cast<int>(client.process->pid()))
                   .c_str(),
               QnLog::kNormal);
    EndSlot(slot, true);
    closed = true;
  }
  if (closed) platform::RemoveEndedReceivers();
}

// Prefers a free slot and falls back to the lowest one kept for an ended client. Tend runs first,
// so clients that ended since the last pass count among the kept ones.
bool CDeskbridge::TakeSlot(int* slot) {
  Tend();
  if (m_DsData.AcquireSlot(slot)) return true;
  for (int n = 0; n < vzChannel::kSocketSlots; ++n) {
    if (!KeptForEndedClient(n)) continue;
    Log()->Log(DbFormat("CDeskbridge no slot is free: slot %d, kept for its client process %d "
                        "that has ended, is taken again",
                        n, static_cast<int>(m_SlotClients[n].endedProcess))
                   .c_str(),
               QnLog::kNormal);
    CloseSlot(n);
    return m_DsData.AcquireSlot(slot);
  }
  return false;
}

void CDeskbridge::AnswerHandedOver(const std::string& reply) {
  // The client will get the 500 text in place of this reply and so never learn its slot, which
  // would then stay taken.
  if (!FitsReplyArea(reply) && m_DsData.IsInUse(m_nHandedSlot)) {
    Log()->Log("CDeskbridge closing the slot of a reply too long, slot ", m_nHandedSlot,
               QnLog::kNormal);
    CloseSlot(m_nHandedSlot);
  }
  Answer(200, reply);
}
