/*
 * Keeps what the meeting modules share about the local device, its user, its broker and its proxy,
 * filled mostly from QnSettings. Constructing a QnDevice gives its fields neutral values and then
 * reads the browser's proxy; LoadConfiguration is a separate call that fills identifiers, ports,
 * allow lists and the broker address. The setters of QnUser also pass their values on to
 * QnSettings, so loading or copying a user reaches the settings too. Owned texts are arrays freed
 * with delete[].
 */
#include "meeting/common/QnDevice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "meeting/common/QnLog.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnSettings.h"
#include "meeting/common/QnText.h"
#include "platform/named_objects.h"

namespace {

// Reading stops at the first character that is no digit, so "8080;443" gives 8080. The list
// parsers below rely on this and never cut their text. Text without a number gives 0, and null is
// not allowed.
int IntOf(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

QnLog* Log() { return QnLog::GetInstance(); }

// Replaces an owned text with a copy of another.
void ReplaceText(char** field, const char* text) {
  // The copy is taken before the old text is freed, so this helper also works when `text` is the
  // field's current value.
  char* copy = QnNewText(text);
  delete[] *field;
  *field = copy;
}

// Frees the list and its records, then fills it with fresh zeroed records,
// one for each record given, each filled by `copy` (which may get null).
template <typename T, typename Copy>
void ReplaceList(T*** list, int32_t* count, T* const* from, int n, Copy copy) {
  // The old records go first, so `from` must not be this same list. QnUser::CopyFrom keeps to this
  // by returning when it is given itself.
  for (int i = 0; i < *count; ++i) delete (*list)[i];
  delete[] *list;
  *list = nullptr;
  *count = 0;
  // Null or a count of zero leaves an empty list, which is how QnUser::Clear frees its records.
  if (from == nullptr || n <= 0) return;
  *list = new T*[n];
  // A null source still gets a fresh record, so the indexes match those of `from`.
  for (int i = 0; i < n; ++i) {
    (*list)[i] = new T();
    copy((*list)[i], from[i]);
  }
  *count = n;
}

}  // namespace

// ---- QnModuleEntry ----

int QnModuleEntry::s_nEntries = 0;

QnModuleEntry::QnModuleEntry(const char* fileName, const char* second)
    : m_pFileName(QnNewText(fileName)), m_pSecond(QnNewText(second)), m_nUseCount(0) {
  ++s_nEntries;
}

QnModuleEntry::~QnModuleEntry() {
  delete[] m_pFileName;
  delete[] m_pSecond;
  --s_nEntries;
}

// Returns the new count. Going down from 1 gives 0, while going down from 0 keeps 0 and gives -1,
// so a caller can tell the last release from one too many.
int QnModuleEntry::AdjustUseCount(bool up) {
  if (up) return ++m_nUseCount;
  if (m_nUseCount - 1 < 0) {
    m_nUseCount = 0;
    return -1;
  }
  return --m_nUseCount;
}

// ---- QnDomain ----

QnDomain::QnDomain() : m_pDomainSID(nullptr), m_pBrokerSID(nullptr), m_pVendorSID(nullptr) {}

QnDomain::~QnDomain() {
  delete[] m_pDomainSID;
  delete[] m_pBrokerSID;
  delete[] m_pVendorSID;
}

// The getters hand over arrays that this object then owns, so the earlier ones are freed first and
// Load may be repeated. When one is missing the result is -1, but those that were found are kept.
int QnDomain::Load() {
  QnSettings* settings = QnSettings::GetInstance();
  delete[] m_pDomainSID;
  delete[] m_pVendorSID;
  delete[] m_pBrokerSID;
  m_pDomainSID = settings->GetDomainSID();
  m_pVendorSID = settings->GetVendorSID();
  m_pBrokerSID = settings->GetBrokerSID();
  return (m_pDomainSID && m_pVendorSID && m_pBrokerSID) ? 0 : -1;
}

// ---- QnUserEntry and QnUser ----

QnUserEntry::QnUserEntry() { std::memset(this, 0, sizeof *this); }

void QnUserEntry::CopyFrom(const QnUserEntry* other) {
  if (other == nullptr || other == this) return;
  // The texts come from another module: read them only up to their bounds.
  char text[128];
  std::memcpy(text, other->m_szText1, 127);
  text[127] = '\0';
  SetText1(text);
  std::memcpy(text, other->m_szText2, 127);
  text[127] = '\0';
  SetText2(text);
  std::memcpy(text, other->m_szText3, 31);
  text[31] = '\0';
  SetText3(text);
  std::memcpy(m_nValues, other->m_nValues, sizeof m_nValues);
}

void QnUserEntry::SetText1(const char* text) { QnCopyBounded(m_szText1, 128, text); }
void QnUserEntry::SetText2(const char* text) { QnCopyBounded(m_szText2, 128, text); }
void QnUserEntry::SetText3(const char* text) { QnCopyBounded(m_szText3, 32, text); }

QnUser::QnUser()
    : m_pUserUID(nullptr),
      m_pUserSID(nullptr),
      m_nEntries(0),
      m_nItems(0),
      m_ppEntries(nullptr),
      m_ppItems(nullptr) {}

QnUser::~QnUser() { Clear(); }

// The texts are freed directly and not through the setters, so clearing a user leaves the settings
// as they are.
void QnUser::Clear() {
  delete[] m_pUserUID;
  delete[] m_pUserSID;
  m_pUserUID = m_pUserSID = nullptr;
  SetEntries(nullptr, 0);
  SetItems(nullptr, 0);
}

// A missing setting reads as "0", the same text LoadConfiguration takes to mean that no user is
// set up. The setters also hand the values just read back to the settings.
int QnUser::Load() {
  QnSettings* settings = QnSettings::GetInstance();
  char uid[255], sid[255];
  settings->GetSetting("UserUID", "0", uid, sizeof uid, false);
  settings->GetSetting("UserSID", "0", sid, sizeof sid, false);
  SetUserUID(uid);
  SetUserSID(sid);
  return (m_pUserUID && m_pUserSID) ? 0 : -1;
}

void QnUser::SetUserUID(const char* uid) {
  if (uid == nullptr) return;
  ReplaceText(&m_pUserUID, uid);
  QnSettings::GetInstance()->SetUserUID(uid);
}

void QnUser::SetUserSID(const char* sid) {
  if (sid == nullptr) return;
  ReplaceText(&m_pUserSID, sid);
  QnSettings::GetInstance()->SetUserSID(sid);
}

void QnUser::SetEntries(QnUserEntry* const* entries, int n) {
  ReplaceList(&m_ppEntries, &m_nEntries, entries, n,
              [](QnUserEntry* to, const QnUserEntry* from) { to->CopyFrom(from); });
}

void QnUser::SetItems(QnUserItem* const* items, int n) {
  ReplaceList(&m_ppItems, &m_nItems, items, n, [](QnUserItem* to, const QnUserItem* from) {
    if (from != nullptr) std::memcpy(to->m_bytes, from->m_bytes, sizeof to->m_bytes);
  });
}

// A null identifier in `other` ends up null here too, because Clear has run and the setters return
// at once on null. The settings then keep their earlier value for it.
void QnUser::CopyFrom(const QnUser* other) {
  if (other == nullptr || other == this) return;
  Clear();
  SetUserUID(other->m_pUserUID);
  SetUserSID(other->m_pUserSID);
  SetEntries(other->m_ppEntries, other->m_nEntries);
  SetItems(other->m_ppItems, other->m_nItems);
}

// ---- QnBrokerAddress ----

QnBrokerAddress::QnBrokerAddress()
    : m_nBrokerPortCopy(-1), m_nBrokerPort(-1), m_nBrokerSecurePort(-1) {
  m_szSearchIP[0] = m_szBrokerIP[0] = '\0';
  // ParseAlternativePorts writes only the slots its text names, so -1 is what remains in the
  // others.
  for (int32_t& port : m_nAltPorts) port = -1;
}

int QnBrokerAddress::Load() {
  QnSettings* settings = QnSettings::GetInstance();
  char port[32], secure[32], search_port[32], alternatives[64];
  settings->GetBrokerIP(m_szBrokerIP, sizeof m_szBrokerIP);
  settings->GetSearchIP(m_szSearchIP, sizeof m_szSearchIP);
  settings->GetBrokerPort(port, sizeof port);
  settings->GetBrokerSecurePort(secure, sizeof secure);
  settings->GetSearchPort(search_port, sizeof search_port);
  settings->GetAlternativeBrokerPorts(alternatives, sizeof alternatives);
  m_nBrokerPort = m_nBrokerPortCopy = IntOf(port);
  m_nBrokerSecurePort = IntOf(secure);
  ParseAlternativePorts(alternatives);
  return 0;
}

// Fills up to eight slots from a list split at semicolons: "8080;443" sets slot 0 to 8080 and slot
// 1 to 443. Null or "0" changes nothing, and entries after the eighth are ignored.
void QnBrokerAddress::ParseAlternativePorts(const char* text) {
  if (text == nullptr || std::strcmp(text, "0") == 0) return;
  const char* p = text;
  for (int i = 0; i < 8; ++i) {
    m_nAltPorts[i] = IntOf(p);
    const char* next = std::strchr(p, ';');
    if (next == nullptr) break;
    p = next + 1;
  }
}

// ---- QnAppRecord ----

QnAppRecord::QnAppRecord() {
  // The record is a plain byte array, so integers are placed by offset with memcpy, which needs no
  // alignment. Bytes 16 to 23 end up holding the marker twice, bytes 48 to 55 hold -1 twice, and
  // the rest stays zero.
  std::memset(m_bytes, 0, sizeof m_bytes);
  const uint32_t marker = 0x9D9D9D9Du;
  std::memcpy(m_bytes + 16, &marker, 4);
  std::memcpy(m_bytes + 20, &marker, 4);
  const int32_t none = -1;
  std::memcpy(m_bytes + 48, &none, 4);
  std::memcpy(m_bytes + 52, &none, 4);
}

// ---- QnDevice ----

QnDevice::QnDevice() {
  // Every text starts empty, the key zero-filled, every flag false.
  m_nUnused = 0;
  m_nBadResponseThreshold = 0;
  for (char* text :
       {m_szDeviceUID, m_szDeviceSID, m_szReserved512, m_szDeviceUID2, m_szDeviceSID2,
        m_szLineSpeed, m_szFirewall, m_szComputedUID, m_szIP, m_szPeerDownloadDir, m_szAppPort,
        m_szAppIP, m_szReserved64a, m_szReserved64b, m_szVzPort, m_szAltPorts, m_szReserved50a,
        m_szReserved50b, m_szBrokerAddress, m_szProxySetting, m_szProxyModel, m_szHttpProxyHost,
        m_szHttpsProxyHost, m_szProxyCreds, m_szProxyCredsBase64, m_szAllowHosts,
        m_szAllowFiles})
    text[0] = '\0';
  std::memset(m_szDeviceKey, 0, sizeof m_szDeviceKey);
  m_bUnused1 = m_bProxyTunnelOk = m_bProxyEnabled = m_bSocksProxy = false;
  m_nHttpProxyPort = m_nHttpsProxyPort = 0;
  m_bProxyCredsNeeded = false;
  for (int i = 0; i < kListEntries; ++i) m_pAllowHosts[i] = m_pAllowFiles[i] = nullptr;
  m_ppModules = nullptr;
  m_pUser = nullptr;
  m_pBrokerAddress = nullptr;
  m_nModules = 0;
  m_bDeleteCompleteXfers = m_bIPVerifyOff = m_bUnused2 = m_bHungryXPeer = m_bAutoLogin = false;
  m_bConfigurationLoaded = m_bDeviceInitialized = m_bUnused3 = false;
  // Starting armed means that the first CheckShutdown that finds nothing active already asks the
  // main window to close.
  m_bShutdownArmed = true;
  m_bUseHttp = m_bUnused4 = false;
  for (QnAppState& slot : m_AppStates) slot = {-99, 0, 0};
  // This has to come before InitProxyVars, which reads the broker address through m_pSettings.
  m_pSettings = QnSettings::GetInstance();
  InitProxyVars();
}

QnDevice::~QnDevice() {
  // The device owns its module entries, user and broker address. The settings object is shared and
  // is not freed here.
  for (int i = 0; i < m_nModules; ++i) delete m_ppModules[i];
  delete[] m_ppModules;
  delete m_pUser;
  delete m_pBrokerAddress;
  std::memset(m_szDeviceKey, 0, sizeof m_szDeviceKey);
  std::memset(m_szProxyCreds, 0, sizeof m_szProxyCreds);
  std::memset(m_szProxyCredsBase64, 0, sizeof m_szProxyCredsBase64);
}

void QnDevice::InitProxyVars() {
  m_szProxySetting[0] = m_szHttpProxyHost[0] = m_szHttpsProxyHost[0] = '\0';
  m_szProxyCreds[0] = m_szProxyCredsBase64[0] = m_szProxyModel[0] = '\0';
  m_bProxyCredsNeeded = false;

  char* broker = m_pSettings->GetBrokerIP();
  if (broker != nullptr) QnCopyBounded(m_szBrokerAddress, sizeof m_szBrokerAddress, broker);
  delete[] broker;

  char server[256] = {};
  // Without a browser proxy the setting stays empty, and ParseProxySetting then answers -1.
  if (!ReadIEProxySettings(server)) return;
  server[sizeof server - 1] = '\0';
  QnCopyBounded(m_szProxySetting, sizeof m_szProxySetting, server);
  m_bProxyEnabled = true;

  char host[kProxyHostSize];
  int port = 0;
  // Only the result 1, an explicit "socks=" entry, counts here. A bare "h:8080" gives 0 and is
  // handled as an HTTP proxy below. A SOCKS proxy serves both HTTP and HTTPS.
  if (ParseProxySetting("socks", host, &port) == 1) {
    QnCopyBounded(m_szHttpProxyHost, sizeof m_szHttpProxyHost, host);
    QnCopyBounded(m_szHttpsProxyHost, sizeof m_szHttpsProxyHost, host);
    m_nHttpProxyPort = m_nHttpsProxyPort = port;
    m_bSocksProxy = true;
  } else if (ParseProxySetting("http", host, &port) < 0) {
    Log()->Log("QnDevice::InitProxyVars(): ProxyEnabled but ParseProxySetting returns err; ",
               m_szProxySetting, QnLog::kNormal);
    // Entries exist but none is for http, as in "ftp=h:21", so the flag set above is taken back.
    m_bProxyEnabled = false;
  } else {
    QnCopyBounded(m_szHttpProxyHost, sizeof m_szHttpProxyHost, host);
    m_nHttpProxyPort = port;
    // A setting without '=' answers for whatever scheme is asked, so "h:8080" fills both hosts.
    // With "http=h1:80" alone the result is -2 and the HTTPS host stays empty.
    if (ParseProxySetting("https", host, &port) >= 0) {
      QnCopyBounded(m_szHttpsProxyHost, sizeof m_szHttpsProxyHost, host);
      m_nHttpsProxyPort = port;
    }
  }
  Log()->Log("QnDevice::InitProxyVars() performed", QnLog::kNormal);
}

// Returns -1 for an empty setting, 0 when one proxy stands for all schemes, 1 when the scheme has
// its own entry, and -2 when there are entries but none for it. In "http=h1:80; https=h2:443",
// asking for "https" gives h2, 443 and 1. On -2 neither output is written. Either output may be
// null.
int QnDevice::ParseProxySetting(const char* scheme, char* host, int* port) {
  const char* text = m_szProxySetting;
  if (text[0] == '\0') {
    if (port) *port = 0;
    return -1;
  }
  // host:port (the host alone when there is no ':').
  auto split = [host, port](const char* begin, const char* end) {
    const char* colon = static_cast<const char*>(std::memchr(begin, ':', end - begin));
    const char* host_end = colon ? colon : end;
    size_t n = static_cast<size_t>(host_end - begin);
    // The host buffer must hold kProxyHostSize bytes; a longer name is cut to leave room for the
    // terminator.
    if (n > kProxyHostSize - 1) n = kProxyHostSize - 1;
    if (host) {
      std::memcpy(host, begin, n);
      host[n] = '\0';
    }
    // The port text is copied up to the entry's end because nothing terminates it there. Without a
    // colon the port is 0.
    if (port) *port = colon ? IntOf(std::string(colon + 1, end).c_str()) : 0;
  };
  // Blanks around an entry ("http=h1:80; https=h2:443") are not part of it.
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  auto trim = [is_blank](const char*& begin, const char*& end) {
    while (begin < end && is_blank(*begin)) ++begin;
    while (end > begin && is_blank(end[-1])) --end;
  };
  if (std::strchr(text, '=') == nullptr) {
    const char* begin = text;
    const char* end = text + std::strlen(text);
    trim(begin, end);
    split(begin, end);
    return 0;
  }
  bool any = false;
  const char* next = text;
  while (*next != '\0') {
    const char* end = std::strchr(next, ';');
    if (end == nullptr) end = next + std::strlen(next);
    // The resume point is fixed before trim moves `end` back over blanks. Otherwise, in
    // "http=h1:80 ;https=h2:443", the next round would start at the blank and not after the
    // semicolon.
    const char* after = *end ? end + 1 : end;
    const char* entry = next;
    trim(entry, end);
    next = after;
    if (end > entry) {
      any = true;
      const char* eq = static_cast<const char*>(std::memchr(entry, '=', end - entry));
      // The entry's scheme must be the one asked for, whole: "http" is not
      // the entry of "https".
      if (eq != nullptr && scheme != nullptr &&
          QnEqualNoCase(entry, static_cast<size_t>(eq - entry), scheme)) {
        split(eq + 1, end);
        return 1;
      }
    }
  }
  return any ? -2 : 0;
}

// Splits in place: each semicolon passed becomes a terminator and the list points into `text`. The
// text must therefore outlive the list, and a new text needs a new split. At most kListEntries - 1
// entries are kept, so a null always ends the list.
void QnDevice::SplitList(char* text, char** list, const char* label) {
  for (int i = 0; i < kListEntries; ++i) list[i] = nullptr;
  if (text[0] == '\0') return;
  int count = 0;
  char* entry = text;
  // Empty entries are kept: "a;;b" gives "a", an empty text and "b".
  while (entry != nullptr && count < kListEntries - 1) {
    list[count++] = entry;
    char* semicolon = std::strchr(entry, ';');
    if (semicolon == nullptr) break;
    *semicolon = '\0';
    entry = semicolon + 1;
  }
  for (int i = 0; i < count; ++i) Log()->Log(label, list[i], QnLog::kNormal);
}

int QnDevice::LoadConfiguration() {
  Log()->Log("QnDevice::LoadConfiguration()", QnLog::kNormal);
  // Failing here leaves all fields as they were.
  if (QnNetUtil::CheckWorkingDirectory() != 0) return -1;

  m_szComputedUID[0] = m_szIP[0] = '\0';
  m_szAllowHosts[0] = m_szAllowFiles[0] = '\0';
  // These pointers refer into the two texts just emptied, so both are reset together, and an early
  // return below leaves no stale entries.
  for (int i = 0; i < kListEntries; ++i) m_pAllowHosts[i] = m_pAllowFiles[i] = nullptr;
  QnNetUtil::CreateDeviceUID(m_szComputedUID);
  QnNetUtil::GetIP(m_szIP);

  char text[32];
  m_pSettings->GetSetting("BadResponseThreshold", text, 16);
  m_nBadResponseThreshold = IntOf(text);
  m_pSettings->GetSetting("DeleteCompleteXfers", text, 32);
  // A switch is on only for a number above zero, so text that is no number leaves it off.
  m_bDeleteCompleteXfers = IntOf(text) > 0;
  m_pSettings->GetSetting("HungryXPeer", text, 32);
  m_bHungryXPeer = IntOf(text) > 0;
  m_pSettings->GetSetting("AutoLogin", text, 16);
  m_bAutoLogin = IntOf(text) > 0;

  m_pSettings->GetDeviceSID(m_szDeviceSID, sizeof m_szDeviceSID);
  m_pSettings->GetDeviceUID(m_szDeviceUID, sizeof m_szDeviceUID);
  // With a device SID of "None" no key is read, and m_szDeviceKey keeps what it held, which is
  // zeros after construction.
  if (std::strcmp(m_szDeviceSID, "None") != 0)
    m_pSettings->GetDeviceKey(m_szDeviceKey, sizeof m_szDeviceKey);

  m_pSettings->GetSetting("deviceSID", m_szDeviceSID2, sizeof m_szDeviceSID2);
  m_pSettings->GetDeviceUID(m_szDeviceUID2, sizeof m_szDeviceUID2);
  m_pSettings->GetAppPort(m_szAppPort, sizeof m_szAppPort);
  m_pSettings->GetAppIP(m_szAppIP, sizeof m_szAppIP);
  m_pSettings->GetVzPort(m_szVzPort, sizeof m_szVzPort);
  m_pSettings->GetAltPorts(m_szAltPorts, sizeof m_szAltPorts);

  // The shared `text` buffer now holds the user SID. Any value other than "0" marks the device as
  // initialized.
  m_pSettings->GetUserSID(text, 32);
  m_bDeviceInitialized = std::strcmp(text, "0") != 0;
  if (std::strcmp(m_szAppIP, "0") == 0) QnCopyBounded(m_szAppIP, sizeof m_szAppIP, "localhost");

  m_pSettings->GetLineSpeed(m_szLineSpeed, sizeof m_szLineSpeed);
  m_pSettings->GetFirewall(m_szFirewall, sizeof m_szFirewall);
  m_pSettings->GetPeerDownloadDir(m_szPeerDownloadDir, sizeof m_szPeerDownloadDir);

  // Without a computed identifier the load fails here, with the fields above already refreshed but
  // the allow lists empty and the broker address untouched.
  if (m_szComputedUID[0] == '\0') return -1;

  m_pSettings->GetAllowHosts(m_szAllowHosts, sizeof m_szAllowHosts);
  SplitList(m_szAllowHosts, m_pAllowHosts, "host i ");
  m_pSettings->GetAllowFiles(m_szAllowFiles, sizeof m_szAllowFiles);
  SplitList(m_szAllowFiles, m_pAllowFiles, "file i ");

  m_pSettings->GetSetting("IPVerifyOff", text, 31);
  m_bIPVerifyOff = IntOf(text) > 0;

  // A fresh object is needed on a reload, since parsing the alternative ports leaves unnamed slots
  // alone and old ports would linger.
  delete m_pBrokerAddress;
  m_pBrokerAddress = new QnBrokerAddress();
  m_pBrokerAddress->Load();

  m_bConfigurationLoaded = true;
  m_bProxyTunnelOk = false;
  m_bUseHttp = m_pSettings->GetUseHttp() > 0;
  LoadRegAppSIDs();
  return 0;
}

// With "3,7" slot 0 gets SID 3 and slot 1 gets SID 7. Later slots keep their SIDs, and the stored
// states are not touched. SetAppState and GetAppState find only SIDs held in these slots.
void QnDevice::LoadRegAppSIDs() {
  char text[64];
  m_pSettings->GetSetting("regAppSIDs", "0", text, sizeof text, false);
  const char* p = text;
  for (int slot = 0; slot < kAppSlots; ++slot) {
    m_AppStates[slot].m_nAppSID = IntOf(p);
    const char* comma = std::strchr(p, ',');
    if (comma == nullptr) break;
    p = comma + 1;
  }
}

void QnDevice::SetProxyModel(const char* model) {
  QnCopyBounded(m_szProxyModel, sizeof m_szProxyModel, model);
}

// Null or empty credentials leave the earlier ones in place.
void QnDevice::SetProxyCreds(const char* creds) {
  if (creds == nullptr || creds[0] == '\0') return;
  QnCopyBounded(m_szProxyCreds, sizeof m_szProxyCreds, creds);
  m_szProxyCredsBase64[0] = '\0';
  // The encoding is made from the bounded copy, so both forms agree even when the input was cut.
  // If encoding fails, the Base64 text is left empty.
  if (QnNetUtil::Encode64(reinterpret_cast<const unsigned char*>(m_szProxyCreds),
                          static_cast<int>(std::strlen(m_szProxyCreds)), m_szProxyCredsBase64,
                          sizeof m_szProxyCredsBase64 - 1, nullptr) != 0)
    m_szProxyCredsBase64[0] = '\0';
  m_szProxyCredsBase64[sizeof m_szProxyCredsBase64 - 1] = '\0';
}

// The entry returned still belongs to the device and must not be deleted by the caller.
QnModuleEntry* QnDevice::FindModule(const char* fileName) {
  if (fileName == nullptr || m_ppModules == nullptr) return nullptr;
  for (int i = 0; i < m_nModules; ++i)
    if (m_ppModules[i] && m_ppModules[i]->GetFileName() &&
        QnEqualNoCase(m_ppModules[i]->GetFileName(), fileName))
      return m_ppModules[i];
  return nullptr;
}

QnModuleEntry* QnDevice::GetModule(int index) {
  if (index < 0 || index >= m_nModules || m_ppModules == nullptr) return nullptr;
  return m_ppModules[index];
}

void QnDevice::SetAppState(int appSID, int state) {
  for (QnAppState& slot : m_AppStates) {
    if (slot.m_nAppSID == appSID) {
      slot.m_nState = state;
      return;
    }
  }
  char line[128];
  std::snprintf(line, sizeof line,
                "QnDevice::SetAppState  AppSID not found. AppSID=%d, Status Array Size=%d", appSID,
                kAppSlots);
  Log()->Log(line, QnLog::kNormal);
}

// An unknown SID gives 0 after a log line, so the result alone does not tell it from an app whose
// state is 0.
int QnDevice::GetAppState(int appSID) {
  for (const QnAppState& slot : m_AppStates)
    if (slot.m_nAppSID == appSID) return slot.m_nState;
  char line[128];
  std::snprintf(line, sizeof line,
                "QnDevice::GetAppState  AppSID not found. AppSID=%d, Status Array Size=%d", appSID,
                kAppSlots);
  Log()->Log(line, QnLog::kNormal);
  return 0;
}

// The loop asks for SIDs 0 to kAppSlots - 1, not for slot positions, because GetAppState searches
// by SID. States 1 and 5 count as active, and an open window from FindUiWindow adds one more.
int QnDevice::CountActiveApps() {
  int active = 0;
  for (int sid = 0; sid < kAppSlots; ++sid) {
    int state = GetAppState(sid);
    if (state == 1 || state == 5) ++active;
  }
  if (FindUiWindow() != 0) ++active;
  return active;
}

platform::WindowHandle QnDevice::FindUiWindow() {
  static const char* const kWindows[][2] = {{"TMainForm", "launchpad"},
                                            {"TVarzoLoginDlg", "Varzo Login"},
                                            {"TVarzoRegisterDlg", "Varzo Register"}};
  for (const auto& window : kWindows) {
    platform::WindowHandle found = platform::FindTopLevelWindow(window[0], window[1]);
    if (found != 0) return found;
  }
  return 0;
}

// The result is 200 on every path, so it does not tell whether a close was posted.
int QnDevice::CheckShutdown() {
  platform::WindowHandle main_window = platform::FindTopLevelWindow("Varzo", "Varzo");
  if (CountActiveApps() > 0) return 200;
  // When disarmed, a call that finds nothing active only arms the flag again, and the next such
  // call posts the close command.
  if (m_bShutdownArmed) {
    if (main_window != 0) platform::PostWindowMessage(main_window, platform::kWmCommand,
                                                      kCloseCommand, 0);
  } else {
    m_bShutdownArmed = true;
  }
  return 200;
}

// The event is held in a static, so it stays open after the call and later calls reuse it.
// Creation is tried again on each call until it succeeds, but a refusal is logged only the first
// time.
bool QnCreateSslWaitEvent() {
  static const char kName[] = "SSLWait";
  static std::unique_ptr<platform::NamedEvent> event;
  static bool reported = false;
  std::string error;
  int code = 0;
  if (!event) event = platform::NamedEvent::Create(kName, true, true, nullptr, &error, &code);
  if (!event && !reported) {
    reported = true;
    QnLog::GetInstance()->LogRefusedObject(QnLog::kNamedObjectRefused, kName, code, error);
  }
  return event != nullptr;
}
