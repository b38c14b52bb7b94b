// The connections of the shared desktops: direct, to a listening port, and
// through the desktop-sharing proxies; and the hand-over of each socket to
// the client process that asked for it.
#include <cstring>
#include <string>

#include "meeting/common/QnLog.h"
#include "meeting/common/QnNetInternal.h"
#include "meeting/deskbridge/CDeskbridge.h"
#include "meeting/deskbridge/DeskbridgeText.h"
#include "platform/host_info.h"
#include "platform/privileges.h"
#include "platform/socket_handover.h"
#include "platform/sockets.h"
#include "platform/wait_bound.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

// How long each step of a hand-over may wait for the client.
constexpr uint32_t kHandOverTimeoutMs = 10000;
// What the refused hand-over reports as its error code: the peer is not the
// requesting process or runs as another user.
constexpr unsigned kHandOverRefused = 1;

}  // namespace

int LoadSeDebugPrivilege() {
  int error = platform::EnableProcessPrivilege("SeDebugPrivilege");
  if (error != 0) {
    Log()->Log("LoadSeDebugPrivilege: AdjustTokenPrivileges err:", error, QnLog::kNormal);
    return error;
  }
  Log()->Log("LoadSeDebugPrivilege: OK", QnLog::kNormal);
  return 1;
}

void CDeskbridge::FailSlot(int slot) {
  if (m_Sockets[slot] != platform::kNoSocket) platform::CloseSocket(m_Sockets[slot]);
  m_Sockets[slot] = platform::kNoSocket;
  m_SlotClients[slot] = SlotClient{};
  m_DsData.ReleaseSlot(slot);
}

bool CDeskbridge::HandOver(int slot, HandOverKind kind) {
  LoadSeDebugPrivilege();
  const char* okLabel = nullptr;
  const char* errorLabel = nullptr;
  if (kind == HandOverKind::Direct) {
    okLabel = "CDeskbridge::ConnectToVncHost returning to client: OK";
    errorLabel = "CDeskbridge::ConnectToVncHost returning to client: Error";
  } else if (kind == HandOverKind::Proxy) {
    okLabel = "CDeskbridge::ConnectToDsProxy returning to client: OK";
    errorLabel = "CDeskbridge::ConnectToDsProxy returning to client: Error";
  }
  int32_t descriptor = -1;
  std::string error;
  platform::HandOverFailure failure = platform::HandOverFailure::kNone;
  // The socket moves only to the process named in the request, only when
  // that process runs as our own user, and only while the requester still
  // holds its turn; during a stop, only within the client's grace. The
  // hand-over keeps to that grace rather than to the bound of the
  // listener's waits on peers.
  std::unique_ptr<platform::ProcessWatch> receiver;
  StopGrace grace(*this);
  const platform::WaitBound* peersBound = platform::FollowWaitBound(nullptr);
  const bool handed = platform::HandOverSocket(
      m_Sockets[slot], static_cast<int32_t>(GetClientProcessId()), kHandOverTimeoutMs, &descriptor,
      &error, &failure, [this, &grace] { return RequesterStillWaits() && grace.Lasts(); },
      &receiver);
  platform::FollowWaitBound(peersBound);
  if (!handed) {
    if (failure == platform::HandOverFailure::kPassing) {
      // The client is the one that asked, but the socket did not reach it.
      const char* reply =
          kind == HandOverKind::Direct
              ? "qnstatus=420&origin=varzo&result=fail&error=could not duplicate socket\n\n"
              : "qnstatus=420&origin=varzo&result=failure to set duplicate socket!\n\n";
      Answer(420, reply);
      if (errorLabel) {
        Log()->Log(errorLabel, reply, QnLog::kNormal);
      } else {
        Log()->Log(reply, QnLog::kNormal);
      }
      if (kind == HandOverKind::Direct) {
        Log()->Log(error.c_str(), QnLog::kNormal);
      } else {
        Log()->Log("DuplicateHandle error ", error.c_str(), QnLog::kNormal);
      }
      FailSlot(slot);
      return false;
    }
    std::string reply = DbFormat(
        "qnstatus=420&origin=varzo&result=OpenProcess failed w/ last error=%u!\n\n",
        kHandOverRefused);
    Answer(420, reply);
    Log()->Log(errorLabel ? errorLabel : reply.c_str(), errorLabel ? reply.c_str() : error.c_str(),
               QnLog::kNormal);
    Log()->Log("Error calling open process!!!", error.c_str(), QnLog::kNormal);
    if (failure == platform::HandOverFailure::kWithdrawn) {
      // The requester's turn ended (no one will read this reply), or the
      // service stops and the client's grace is over (its client learns
      // that the service ended instead).
      if (StopAsked()) WithholdReply();
      CloseSlot(slot);
    } else {
      FailSlot(slot);
    }
    return false;
  }
  vzChannel::WriteInt32(m_DsData.m_pSocket, 4 * static_cast<size_t>(slot), descriptor);
  m_nHandedSlot = slot;
  // The slot is closed and freed once that very process has ended.
  if (!receiver)
    Log()->Log("CDeskbridge cannot watch the client process of slot ", slot, QnLog::kNormal);
  m_SlotClients[slot].process = std::move(receiver);
  // The slot stays the client's only once it has taken its reply.
  ConfirmDelivery();
  std::string reply;
  if (kind == HandOverKind::Direct) {
    reply = DbFormat("qnstatus=200&origin=varzo&offset=%u&result=success!&processid=%u&socket=%d",
                     static_cast<unsigned>(slot),
                     static_cast<unsigned>(platform::CurrentProcessId()), descriptor);
  } else if (kind == HandOverKind::Proxy) {
    reply = DbFormat("qnstatus=200&origin=varzo&offset=%u&result=success!&method=dsproxy&socket=%d",
                     static_cast<unsigned>(slot), descriptor);
  } else {
    reply = DbFormat(
        "qnstatus=200&origin=varzo&offset=%u&result=success!&method=listen&socket=%d\n\n",
        static_cast<unsigned>(slot), descriptor);
  }
  Answer(200, reply);
  if (okLabel) {
    Log()->Log(okLabel, reply.c_str(), QnLog::kNormal);
  } else {
    Log()->Log(reply.c_str(), QnLog::kNormal);
  }
  return true;
}

bool CDeskbridge::ConnectToVncHost(const char* host, int port) {
  int slot = 0;
  if (!TakeSlot(&slot)) {
    Log()->Log("CDeskbridge::ConnectToVncHost could not aqcuire socket.", QnLog::kNormal);
    Answer(422, "qnstatus=422&origin=varzo&result=Unable to acquire socket.\n\n");
    return false;
  }
  int error = 0;
  m_Sockets[slot] = platform::CreateTcpSocket(&error);
  if (m_Sockets[slot] == platform::kNoSocket) {
    Log()->Log("Error creating socket in CDeskbridge::Connect", QnLog::kNormal);
    Answer(422, "qnstatus=422&origin=varzo&result=Unable to aqcuire socket.\n\n");
    FailSlot(slot);
    return false;
  }
  uint32_t address = 0;
  if (!platform::ParseIpv4(host, &address) && platform::ResolveIpv4(host, &address) != 0) {
    Log()->Log("Failed to get server address.  Did you type the host name correctly?",
               QnLog::kNormal);
    Answer(421, DbFormat("qnstatus=421&origin=varzo&result=gethostbyname failed for %s.\n\n", host));
    FailSlot(slot);
    return false;
  }
  // A host that never answers holds the service no longer than a receive
  // may wait.
  if (port < 1 || port > 65535 ||
      platform::ConnectIpv4(m_Sockets[slot], address, static_cast<uint16_t>(port),
                            QnNetReceiveTimeoutMs()) != 0) {
    Answer(421, "qnstatus=421&origin=varzo&result=Unable to connect.\n\n");
    FailSlot(slot);
    return false;
  }
  Log()->Log(DbFormat("Connected to vnc site: %s port %d\n", host, port).c_str(), QnLog::kNormal);
  return HandOver(slot, HandOverKind::Direct);
}

bool CDeskbridge::CreateHostSocket(int port) {
  int slot = 0;
  if (!TakeSlot(&slot)) {
    Log()->Log("CDeskbridge::CreateHostSocket could not aqcuire socket.", QnLog::kNormal);
    Answer(422, "qnstatus=422&origin=varzo&result=Unable to acquireSocket.\n\n");
    return false;
  }
  int error = 0;
  m_Sockets[slot] = platform::CreateTcpSocket(&error);
  if (m_Sockets[slot] == platform::kNoSocket) {
    Log()->Log("Error creating socket in CDeskbridge::CreateHostSocket", QnLog::kNormal);
    Answer(422, "qnstatus=422&origin=varzo&result=Error creating socket\n\n");
    FailSlot(slot);
    return false;
  }
  // The port can be hosted again at once after a viewer's session on it has
  // ended; a port that another socket listens on is still refused.
  int reuseError = platform::SetReuseAddress(m_Sockets[slot], true);
  if (reuseError != 0)
    Log()->Log("CDeskbridge::CreateHostSocket SO_REUSEADDR failed: ",
               platform::SocketErrorText(reuseError).c_str(), QnLog::kNormal);
  if (port < 0 || port > 65535 ||
      platform::BindIpv4(m_Sockets[slot], platform::kIpv4Any, static_cast<uint16_t>(port)) != 0) {
    Answer(423, "qnstatus=423&origin=varzo&result=Unable to bind socket.\n\n");
    Log()->Log("Error binding socket in CDeskbridge::CreateHostSocket", QnLog::kNormal);
    FailSlot(slot);
    return false;
  }
  if (platform::ListenSocket(m_Sockets[slot], 5) != 0) {
    Answer(424, "qnstatus=424&origin=varzo&result=Unable to listen on socket.\n\n");
    Log()->Log("Error listening on socket in CDeskbridge::CreateHostSocket", QnLog::kNormal);
    FailSlot(slot);
    return false;
  }
  return HandOver(slot, HandOverKind::Listen);
}

bool CDeskbridge::ConnectToDsProxies(const char* host, const char* ports, int type,
                                     const QnLookupTable* request, int sharedDesktopId) {
  std::string list = ports ? ports : "";
  bool tried = false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(",\n", start);
    if (end == std::string::npos) end = list.size();
    int port = DbIntValue(list.substr(start, end - start).c_str());
    if (port != 0) {
      tried = true;
      if (ConnectToDsProxy(host, port, type, request, sharedDesktopId)) return true;
    }
    start = end + 1;
  }
  if (!tried) {
    // No port to try: answered as a connection that could not be made.
    Log()->Log("ConnectToDsProxies: no proxy port to try", QnLog::kNormal);
    Answer(421, "qnstatus=421&origin=varzo&result=Unable to connect.\n\n");
  }
  return false;
}
