// The requests that go to the meeting broker's web service: hosting this
// desktop, joining a shared desktop, and the notices of joins and leaves.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "meeting/common/QnBrokerPages.h"
#include "meeting/common/QnDevice.h"
#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnSettings.h"
#include "meeting/deskbridge/CDeskbridge.h"
#include "meeting/deskbridge/DeskbridgeText.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

const char kMalformed[] = "Malformed Request.\n\n";
// An alias longer than this does not fit the broker's alias field.
constexpr size_t kMaxAlias = 31;

// Appends the key (with its '=' and any '&' before it) and the value as it
// stands; a null or empty value adds only the key.
void AppendPair(std::string* path, const char* key, const char* value) {
  *path += key;
  // Appending a null char pointer to a std::string is undefined, so a null value is skipped and
  // the pair goes out as, say, "&port=".
  if (value) *path += value;
}

// Only null becomes "-1"; an empty value stays empty. The string is returned by value, so its
// c_str() is good only within the full expression that makes it.
std::string OrMinusOne(const char* value) { return value ? value : "-1"; }

}  // namespace

char* CDeskbridge::GetJspDetails(QnJspResponse* reply, const char* key) {
  if (reply == nullptr) return nullptr;
  char* value = reply->GetDetails(key);
  if (value == nullptr) Log()->Log("GetJspDetails - No Details for key: ", key, QnLog::kNormal);
  return value;
}

// All or nothing: on false the path is as the caller passed it.
bool CDeskbridge::AppendIdentifiers(std::string* path) {
  QnSettings* settings = QnSettings::GetInstance();
  // Read fresh for every request: a login may have changed them.
  std::unique_ptr<char[]> user(settings->GetUserSID());
  std::unique_ptr<char[]> device(settings->GetDeviceSID());
  const char* values[] = {user.get(), device.get(), m_Domain.m_pDomainSID, m_Domain.m_pVendorSID,
                          m_Domain.m_pBrokerSID};
  // The values end up on the request line, where a line break would end it early, so all five are
  // checked before the first is appended.
  for (const char* value : values)
    if (DbHasControlCharacter(value)) return false;
  AppendPair(path, "userSID=", values[0]);
  AppendPair(path, "&deviceSID=", values[1]);
  AppendPair(path, "&domainSID=", values[2]);
  AppendPair(path, "&vendorSID=", values[3]);
  AppendPair(path, "&brokerSID=", values[4]);
  return true;
}

// Gives -1 without touching the reply when there is no device, no address or no valid port. The
// callers in this file ignore the result and judge by the reply's status code.
int CDeskbridge::QueryBroker(const std::string& path, QnJspResponse* reply, QnNetUtil* util) {
  QnDevice* device = DeskbridgeDevice();
  QnBrokerAddress* broker = device ? device->GetBrokerAddress() : nullptr;
  if (broker == nullptr) return -1;
  int port = broker->GetBrokerPort();
  // Checked before the cast to 16 bits, which would turn 65616 into port 80.
  if (port < 0 || port > 65535) return -1;
  if (util == nullptr) util = &m_NetUtil;
  return util->GetUrlData(broker->m_szBrokerIP, static_cast<uint16_t>(port), path.c_str(), reply,
                          false);
}

// Announces the desktop to the broker first and opens a socket only after its 200. The connection
// methods leave their outcome in the status and reply, which are then extended with the broker's
// values.
void CDeskbridge::DoHost(const QnLookupTable& request) {
  const char* name = request.GetValue("shareddesktopname");
  const char* port = request.GetValue("port");
  std::string path = QnPagePath(QnPage::kSharedDesktopStart);
  if (DbHasControlCharacter(name) || DbHasControlCharacter(port) || !AppendIdentifiers(&path)) {
    Answer(455, kMalformed);
    return;
  }
  AppendPair(&path, "&shareddesktopname=", name);
  AppendPair(&path, "&port=", port);
  QnJspResponse reply;
  QueryBroker(path, &reply);
  const char* code = reply.GetStatusCode();
  // A reply without a status code counts as 450, so the client reads "qnstatus=450&origin=broker".
  int status = code ? DbIntValue(code) : 450;
  if (status != 200) {
    Answer(status, DbFormat("qnstatus=%d&origin=broker\n\n", status));
    return;
  }
  const char* sid = reply.GetDetails("shareddesktopsid");
  int id = sid ? DbIntValue(sid) : -1;
  const char* firewall = reply.GetDetails("firewall");
  // Only the exact value "n" leads to the proxies; a missing or different value makes this machine
  // listen on the requested port.
  if (firewall && std::strcmp(firewall, "n") == 0) {
    const char* proxy = reply.GetDetails("reflectorip");
    ConnectToDsProxies(proxy ? proxy : "", reply.GetDetails("proxymgrports"), kProxyHost,
                       &request, id);
  } else {
    CreateHostSocket(DbIntValue(port));
  }
  // The results of the calls above are not needed: HandOver answers 200 once the client has the
  // socket, and failures on the way answer with their own status.
  if (GetStatus() == 200) {
    AnswerHandedOver(DbFormat("%s&shareddesktopsid=%s&shareddesktopname=%s", GetReply(),
                              OrMinusOne(sid).c_str(),
                              OrMinusOne(reply.GetDetails("shareddesktopname")).c_str()));
  }
}

void CDeskbridge::DoConnect(const QnLookupTable& request) {
  const char* alias = request.GetValue("alias");
  std::string path = QnPagePath(QnPage::kSharedDesktopHostRequest);
  // An alias of 31 characters passes; one of 32 is answered with 455 before the broker is asked.
  if (std::strlen(alias) > kMaxAlias || DbHasControlCharacter(alias) ||
      !AppendIdentifiers(&path)) {
    Answer(455, kMalformed);
    return;
  }
  AppendPair(&path, "&alias=", alias);
  QnJspResponse reply;
  QueryBroker(path, &reply);
  const char* code = reply.GetStatusCode();
  // Unlike in DoHost, a missing status code is answered with 500 here.
  if (code == nullptr) {
    Answer(500, DbFormat("origin=broker&qnstatus=%s\n\n", "500"));
    return;
  }
  if (std::strcmp(code, "200") != 0) {
    Answer(DbIntValue(code), DbFormat("origin=broker&qnstatus=%s\n\n", code));
    return;
  }
  const char* sid = reply.GetDetails("shareddesktopsid");
  int id = sid ? DbIntValue(sid) : -1;
  const char* direct = GetJspDetails(&reply, "directconnect");
  const char* service = GetJspDetails(&reply, "service");
  const char* reflector = reply.GetDetails("reflectorip");
  // The routes are tried in order of precedence: "directconnect" of "1" wins whatever the service
  // says, then a service of "reflectorport", and everything else goes through the proxies.
  if (direct && std::strcmp(direct, "1") == 0) {
    const char* lan = reply.GetDetails("landetect");
    // With "landetect" at "1" the host's own address is used; when it is "0" or missing, the
    // gateway's.
    const char* host = (lan && std::strcmp(lan, "0") != 0) ? reply.GetDetails("hostip")
                                                           : reply.GetDetails("hostgateway");
    ConnectToVncHost(host ? host : "", DbIntValue(reply.GetDetails("hostport")));
  } else if (service && std::strcmp(service, "reflectorport") == 0) {
    ConnectToVncHost(reflector ? reflector : "", DbIntValue(reply.GetDetails("reflectorport")));
  } else {
    // The service's value is itself the key under which the reply lists the ports. If that key is
    // missing, ports is null and ConnectToDsProxies answers 421.
    const char* ports = reply.GetDetails(service ? service : "proxymgrports");
    ConnectToDsProxies(reflector ? reflector : "", ports, kProxyJoin, &request, id);
  }
  if (GetStatus() == 200) {
    const char* name = reply.GetDetails("shareddesktopname");
    AnswerHandedOver(DbFormat("%s&shareddesktopname=%s&shareddesktopsid=%s", GetReply(),
                              OrMinusOne(name).c_str(), OrMinusOne(sid).c_str()));
    // A join whose reply could not be given was closed again: no notice.
    if (GetStatus() == 200 && NotifyBrokerOfSharedDesktopJoin(alias, name ? name : "") &&
        m_DsData.IsInUse(m_nHandedSlot)) {
      // A slot closed for a client that does not disconnect itself tells
      // the broker of the leave, as its disconnect would have.
      SlotClient& client = m_SlotClients[m_nHandedSlot];
      client.joined = true;
      // Copied, because the slot's record outlives this request and the broker's reply.
      client.alias = alias;
      // A missing name is kept as empty, so the leave carries a bare "&shareddesktopname=",
      // although the client was given "-1".
      client.name = name ? name : "";
      client.sid = sid ? sid : "";
    }
  }
}

// False only when a value is refused. Any answer from the broker, even none, gives true, and
// DoConnect then records the join so that its leave can be told later.
bool CDeskbridge::NotifyBrokerOfSharedDesktopJoin(const char* alias, const char* name) {
  std::string path = QnPagePath(QnPage::kSharedDesktopJoin);
  // The alias is not checked again, since DoConnect has already refused one with a control
  // character.
  if (DbHasControlCharacter(name) || !AppendIdentifiers(&path)) {
    Log()->Log("NotifyBrokerOfSharedDesktopJoin: a value holds a control character, not sent",
               QnLog::kNormal);
    return false;
  }
  AppendPair(&path, "&alias=", alias);
  AppendPair(&path, "&shareddesktopname=", name);
  QnJspResponse reply;
  QueryBroker(path, &reply);
  const char* code = reply.GetStatusCode();
  Log()->Log("NotifyBrokerOfSharedDesktopJoin return from broker = ", code ? code : "",
             QnLog::kNormal);
  return true;
}

// Building the path and sending it are separate steps, so that a leave can also be sent with
// another network utility than the service's own.
void CDeskbridge::NotifyBrokerOfSharedDesktopLeave(const char* alias, const char* name,
                                                   const char* sid) {
  std::string path;
  if (LeavePath(alias, name, sid, &path)) SendLeave(path, &m_NetUtil);
}

// Replaces whatever the path held. After false it holds only the page, without any values, and
// must not be sent.
bool CDeskbridge::LeavePath(const char* alias, const char* name, const char* sid,
                            std::string* path) {
  *path = QnPagePath(QnPage::kSharedDesktopLeave);
  // The values go onto the request line.
  if (DbHasControlCharacter(alias) || DbHasControlCharacter(name) || DbHasControlCharacter(sid) ||
      !AppendIdentifiers(path)) {
    Log()->Log("NotifyBrokerOfSharedDesktopLeave: a value holds a control character, not sent",
               QnLog::kNormal);
    return false;
  }
  AppendPair(path, "&alias=", alias);
  AppendPair(path, "&shareddesktopname=", name);
  AppendPair(path, "&shareddesktopsid=", sid);
  return true;
}

// The broker's answer is only logged: a failed notice is not repeated and changes no slot.
void CDeskbridge::SendLeave(const std::string& path, QnNetUtil* util) {
  QnJspResponse reply;
  QueryBroker(path, &reply, util);
  const char* code = reply.GetStatusCode();
  Log()->Log("NotifyBrokerOfSharedDesktopLeave return from broker = ", code ? code : "",
             QnLog::kNormal);
}
