// The meeting modules' settings: section "Quillon" of "qln.ini" in the
// working folder. One object per process, made on first use.
#pragma once
#include <string>

#include "meeting/common/QnExport.h"

class QN_EXPORT QnSettings {
 public:
  static QnSettings* GetInstance();
  static void ReleaseInstance();

  void SetPath(const char* path);
  const char* GetPath() const { return m_szPath; }

  // Copies the value, or `def` when the key is missing, into the buffer (at
  // most size-1 characters, terminated); returns the number copied.
  int GetSetting(const char* key, const char* def, char* buffer, int size, bool log);
  // A new 256-byte text (free with delete[]), default "0"; null when the
  // value is empty or a single blank.
  char* GetSetting(const char* key);
  int GetSetting(const char* key, char* buffer, int size);
  int GetIntSetting(const char* key, int def, bool log);
  int WriteSetting(const char* key, const char* value);

  int GetUseHttp();
  void SetUseHttp();
  bool IsProxyOverride();
  int GetDeviceKey(char* buffer, int size);
  void DecryptSetting(const char* key, char* buffer, int size);

  // New texts (free with delete[]), null when empty or a single blank.
  char* GetDomainSID();
  char* GetVendorSID();
  char* GetBrokerSID();
  char* GetUserSID();
  char* GetDeviceUID();
  char* GetDeviceSID();
  char* GetBrokerIP();

  // Into the caller's buffer, default "0"; each key has its own bound.
  int GetUserUID(char* buffer, int size);
  int GetUserSID(char* buffer, int size);
  int GetDeviceUID(char* buffer, int size);
  int GetDeviceSID(char* buffer, int size);
  int GetBrokerIP(char* buffer, int size);
  int GetBrokerPort(char* buffer, int size);
  int GetBrokerSecurePort(char* buffer, int size);
  int GetAlternativeBrokerPorts(char* buffer, int size);
  int GetSearchIP(char* buffer, int size);
  int GetSearchPort(char* buffer, int size);
  int GetAppPort(char* buffer, int size);
  int GetAppIP(char* buffer, int size);
  int GetVzPort(char* buffer, int size);
  int GetAltPorts(char* buffer, int size);
  int GetLineSpeed(char* buffer, int size);
  int GetFirewall(char* buffer, int size);
  int GetPeerDownloadDir(char* buffer, int size);
  int GetAllowHosts(char* buffer, int size);
  int GetAllowFiles(char* buffer, int size);
  int GetIEAgent(char* buffer, int size);
  void SetUserUID(const char* value);
  void SetUserSID(const char* value);

  // Where the pass phrase of "DeviceKey" comes from: the environment variable
  // QN_DEVICEKEY_PASSPHRASE, else the first line of the file "qln.key" next to
  // the settings file, which must be private to the user (mode 0600).
  static const char kPassPhraseVariable[];
  static const char kPassPhraseFile[];
  bool GetPassPhrase(std::string* phrase, std::string* problem);

 private:
  QnSettings();
  ~QnSettings();
  int ReadBounded(const char* key, int limit, char* buffer, int size);
  char* NewText(const char* key);

  char m_szPath[256];
  static QnSettings* s_pInstance;
};
