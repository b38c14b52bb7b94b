// The meeting modules' settings over a "qln.ini" of the input, and the
// proxy setting parser over a proxy text of the input (split at "=====").

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "meeting/common/QnDevice.h"
#include "meeting/common/QnSettings.h"
#include "meeting/common/QnText.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmk_fuzz::EnterScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both parts are indexed directly below, so this relies on SplitInput giving two parts for
  // whatever input arrives.
  const std::vector<std::string> parts = vmk_fuzz::SplitInput(data, size, 2);
  const std::string ini = vmk_fuzz::Scratch() + "/qln.ini";
  vmk_fuzz::WriteFile(ini, parts[0]);

  QnSettings* settings = QnSettings::GetInstance();
  settings->SetPath(ini.c_str());
  char buffer[512];
  using Getter = int (QnSettings::*)(char*, int);
  // The Getter type picks the overload that takes a buffer and its size. Several of these names
  // also have one without arguments, used further down.
  static const Getter kGetters[] = {
      &QnSettings::GetUserUID,      &QnSettings::GetUserSID,     &QnSettings::GetDeviceUID,
      &QnSettings::GetDeviceSID,    &QnSettings::GetBrokerIP,    &QnSettings::GetBrokerPort,
      &QnSettings::GetBrokerSecurePort, &QnSettings::GetAlternativeBrokerPorts,
      &QnSettings::GetSearchIP,     &QnSettings::GetSearchPort,  &QnSettings::GetAppPort,
      &QnSettings::GetAppIP,        &QnSettings::GetVzPort,      &QnSettings::GetAltPorts,
      &QnSettings::GetLineSpeed,    &QnSettings::GetFirewall,    &QnSettings::GetPeerDownloadDir,
      &QnSettings::GetAllowHosts,   &QnSettings::GetAllowFiles,  &QnSettings::GetIEAgent};
  // Small buffers as well as roomy ones: every copy must stay inside.
  for (int limit : {1, 7, static_cast<int>(sizeof buffer)}) {
    for (Getter getter : kGetters) {
      // Each buffer is a heap block of exactly `limit` bytes, so a memory checker can notice a
      // write just past its end. With a limit of 1 there is room for the terminator alone.
      char* small = new char[limit];
      (settings->*getter)(small, limit);
      delete[] small;
    }
  }
  // These overloads return an array that the caller owns, hence the delete[].
  for (char* (QnSettings::*getter)() :
       {&QnSettings::GetDomainSID, &QnSettings::GetVendorSID, &QnSettings::GetBrokerSID,
        &QnSettings::GetUserSID, &QnSettings::GetDeviceUID, &QnSettings::GetDeviceSID,
        &QnSettings::GetBrokerIP})
    delete[] (settings->*getter)();
  settings->GetIntSetting("RecvTimeout", 30, false);
  settings->GetUseHttp();
  settings->IsProxyOverride();
  settings->GetSetting("LogLevel", "0", buffer, sizeof buffer, false);

  QnDevice device;
  QnBrokerAddress address;
  address.Load();
  QnCopyBounded(device.m_szProxySetting, sizeof device.m_szProxySetting, parts[1].c_str());
  for (const char* scheme : {"http", "https", "socks", ""}) {
    // The host starts zeroed because ParseProxySetting leaves it untouched when the setting is
    // empty or no entry matches, and the check below still reads it.
    char host[QnDevice::kProxyHostSize] = {};
    int port = 0;
    device.ParseProxySetting(scheme, host, &port);
    if (std::memchr(host, '\0', sizeof host) == nullptr) __builtin_trap();
  }
  // The device is destroyed after this, at the end of the scope. Its destructor does not use the
  // settings pointer it still holds.
  QnSettings::ReleaseInstance();
  return 0;
}
