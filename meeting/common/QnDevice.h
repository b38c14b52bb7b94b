// The device configuration of the meeting client and its smaller records.
#pragma once
#include <cstddef>
#include <cstdint>

#include "meeting/common/QnExport.h"
#include "platform/window_lookup.h"

class QnSettings;

// One module library known to the host.
class QN_EXPORT QnModuleEntry {
 public:
  QnModuleEntry(const char* fileName, const char* second);
  ~QnModuleEntry();
  QnModuleEntry(const QnModuleEntry&) = delete;
  QnModuleEntry& operator=(const QnModuleEntry&) = delete;

  const char* GetFileName() const { return m_pFileName; }
  const char* GetSecond() const { return m_pSecond; }
  int GetUseCount() const { return m_nUseCount; }
  // Up: one more, the new count. Down: one less, the new count; a count that
  // would fall below 0 stays 0 and -1 is returned.
  int AdjustUseCount(bool up);
  static int GetEntryCount() { return s_nEntries; }

 private:
  char* m_pFileName;
  char* m_pSecond;
  int32_t m_nUseCount;
  static int s_nEntries;
};

class QN_EXPORT QnDomain {
 public:
  QnDomain();
  ~QnDomain();
  QnDomain(const QnDomain&) = delete;
  QnDomain& operator=(const QnDomain&) = delete;
  // 0, or -1 when any of the three is missing.
  int Load();

  char* m_pDomainSID;
  char* m_pBrokerSID;
  char* m_pVendorSID;
};

// A user entry as the login modules keep it, copied byte for byte.
struct QN_EXPORT QnUserEntry {
  char m_szText1[128];
  char m_szText2[128];
  char m_szText3[32];
  int32_t m_nValues[6];

  QnUserEntry();
  void CopyFrom(const QnUserEntry* other);
  void SetText1(const char* text);
  void SetText2(const char* text);
  void SetText3(const char* text);
  const char* GetText1() const { return m_szText1; }
  const char* GetText2() const { return m_szText2; }
  const char* GetText3() const { return m_szText3; }
  int32_t GetValue(int i) const { return (i >= 0 && i < 6) ? m_nValues[i] : 0; }
  void SetValue(int i, int32_t v) {
    if (i >= 0 && i < 6) m_nValues[i] = v;
  }
};
static_assert(sizeof(QnUserEntry) == 312, "QnUserEntry is shared with the login modules");

struct QnUserItem {
  unsigned char m_bytes[132];
};
static_assert(sizeof(QnUserItem) == 132, "QnUserItem is shared with the login modules");

// The logged-in user; the layout is shared with the login modules.
class QN_EXPORT QnUser {
 public:
  QnUser();
  ~QnUser();
  QnUser(const QnUser&) = delete;
  QnUser& operator=(const QnUser&) = delete;

  int Load();
  void SetUserUID(const char* uid);
  void SetUserSID(const char* sid);
  void SetEntries(QnUserEntry* const* entries, int n);
  void SetItems(QnUserItem* const* items, int n);
  void CopyFrom(const QnUser* other);

  char* m_pUserUID;
  char* m_pUserSID;
  int32_t m_nEntries;
  int32_t m_nItems;
  QnUserEntry** m_ppEntries;
  QnUserItem** m_ppItems;

 private:
  void Clear();
};

class QN_EXPORT QnBrokerAddress {
 public:
  QnBrokerAddress();
  int Load();
  void ParseAlternativePorts(const char* text);
  int GetBrokerPort() const { return m_nBrokerPort; }

  char m_szSearchIP[64];
  char m_szBrokerIP[64];
  int32_t m_nBrokerPortCopy;
  int32_t m_nBrokerPort;
  int32_t m_nBrokerSecurePort;
  int32_t m_nAltPorts[8];
};

struct QnAppState {
  int32_t m_nAppSID;  // -99 when the slot is free
  int32_t m_nState;
  int32_t m_nSpare;
};

struct QnAppRecord {
  unsigned char m_bytes[80];
  QnAppRecord();
};
static_assert(sizeof(QnAppRecord) == 80, "QnAppRecord is 80 bytes");

class QN_EXPORT QnDevice {
 public:
  static constexpr int kAppSlots = 16;
  static constexpr int kListEntries = 64;  // 63 entries and the closing null
  static constexpr int kProxyHostSize = 128;
  static constexpr int kCloseCommand = 40001;

  QnDevice();
  ~QnDevice();
  QnDevice(const QnDevice&) = delete;
  QnDevice& operator=(const QnDevice&) = delete;

  void InitProxyVars();
  int LoadConfiguration();
  void LoadRegAppSIDs();

  bool IsDeviceInitialized() const { return m_bDeviceInitialized; }
  void SetDeviceInitialized(bool b) { m_bDeviceInitialized = b; }
  bool IsProxyEnabled() const { return m_bProxyEnabled; }
  bool IsSocksProxy() const { return m_bSocksProxy; }
  bool IsProxyCredsNeeded() const { return m_bProxyCredsNeeded; }
  void SetProxyCredsNeeded(bool b) { m_bProxyCredsNeeded = b; }
  void SetProxyTunnelOk(bool b) { m_bProxyTunnelOk = b; }
  void SetUseHttp(bool b) { m_bUseHttp = b; }
  bool IsShutdownArmed() const { return m_bShutdownArmed; }
  void SetShutdownArmed(bool b) { m_bShutdownArmed = b; }

  const char* GetProxyModel() const { return m_szProxyModel; }
  void SetProxyModel(const char* model);
  const char* GetHttpProxyHost() const { return m_szHttpProxyHost; }
  const char* GetHttpsProxyHost() const { return m_szHttpsProxyHost; }
  int GetHttpProxyPort() const { return m_nHttpProxyPort; }
  int GetHttpsProxyPort() const { return m_nHttpsProxyPort; }
  const char* GetProxyCreds() const { return m_szProxyCreds[0] ? m_szProxyCreds : nullptr; }
  const char* GetProxyCredsBase64() const {
    return m_szProxyCredsBase64[0] ? m_szProxyCredsBase64 : nullptr;
  }
  void SetProxyCreds(const char* creds);

  QnModuleEntry* FindModule(const char* fileName);
  QnModuleEntry* GetModule(int index);

  // Host and port of the proxy for a scheme ("http", "https", "socks") from
  // the kept proxy setting. `host` holds kProxyHostSize bytes. 0: one proxy
  // for all; 1: an entry for the scheme; -1: no setting; -2: no entry.
  int ParseProxySetting(const char* scheme, char* host, int* port);

  void SetAppState(int appSID, int state);
  int GetAppState(int appSID);
  int CountActiveApps();
  platform::WindowHandle FindUiWindow();
  int CheckShutdown();

  QnBrokerAddress* GetBrokerAddress() { return m_pBrokerAddress; }

  int32_t m_nUnused;
  int32_t m_nBadResponseThreshold;
  char m_szDeviceUID[256];
  char m_szDeviceSID[256];
  char m_szDeviceKey[2048];
  char m_szReserved512[512];
  char m_szDeviceUID2[256];
  char m_szDeviceSID2[256];
  char m_szLineSpeed[256];
  char m_szFirewall[256];
  char m_szComputedUID[50];
  char m_szIP[50];
  char m_szPeerDownloadDir[256];
  char m_szAppPort[256];
  char m_szAppIP[256];
  char m_szReserved64a[64];
  char m_szReserved64b[64];
  char m_szVzPort[256];
  char m_szAltPorts[256];
  char m_szReserved50a[50];
  char m_szReserved50b[50];
  bool m_bUnused1;
  bool m_bProxyTunnelOk;
  char m_szBrokerAddress[128];
  bool m_bProxyEnabled;
  bool m_bSocksProxy;
  char m_szProxySetting[1024];
  char m_szProxyModel[256];
  char m_szHttpProxyHost[kProxyHostSize];
  char m_szHttpsProxyHost[kProxyHostSize];
  int32_t m_nHttpProxyPort;
  int32_t m_nHttpsProxyPort;
  bool m_bProxyCredsNeeded;
  char m_szProxyCreds[128];
  char m_szProxyCredsBase64[128];
  char m_szAllowHosts[1024];
  char m_szAllowFiles[1024];
  char* m_pAllowHosts[kListEntries];
  char* m_pAllowFiles[kListEntries];
  QnModuleEntry** m_ppModules;
  QnSettings* m_pSettings;
  class QnUser* m_pUser;
  QnBrokerAddress* m_pBrokerAddress;
  int32_t m_nModules;
  bool m_bDeleteCompleteXfers;
  bool m_bIPVerifyOff;
  bool m_bUnused2;
  bool m_bHungryXPeer;
  bool m_bAutoLogin;
  bool m_bConfigurationLoaded;
  bool m_bDeviceInitialized;
  bool m_bUnused3;
  bool m_bShutdownArmed;
  bool m_bUseHttp;
  bool m_bUnused4;
  QnAppState m_AppStates[kAppSlots];
  QnAppRecord m_AppRecords[kAppSlots];

 private:
  void SplitList(char* text, char** list, const char* label);
};

// Creates the event "SSLWait" (manual reset, set) that each library keeps
// while it is loaded. False when it cannot be made.
bool QnCreateSslWaitEvent();
