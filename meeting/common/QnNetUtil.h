// The network layer of the meeting modules. These members find out about the
// machine: the working folder, its address, a device identifier, its adapters
// and the browser's proxy settings.
#pragma once

#include "meeting/common/QnExport.h"

class QN_EXPORT QnNetUtil {
 public:
  // 0 when the current folder holds "qln.ini" or could be made to; else -1.
  static int CheckWorkingDirectory();
  // The dotted IPv4 address into `ip` (at least 16 bytes); 0 or an error code.
  static int GetIP(char* ip);
  // 12 hexadecimal digits, "-loc" appended when only locally unique, into
  // `uid` (at least 17 bytes); unchanged on failure. Returns 0.
  static int CreateDeviceUID(char* uid);
  // True when the text holds the hexadecimal address of an adapter.
  static bool HasAdapterMac(const char* text);
  // Standard Base64 with padding. 0, or -2 when `out` is too short; the
  // needed length goes to `outLength` (optional) in both cases.
  static int Encode64(const unsigned char* data, int length, char* out, int outSize,
                      int* outLength);
};

// The browser's proxy: true when it is enabled and to be used; the server
// text goes to `server` (256 bytes, optional).
QN_EXPORT bool ReadIEProxySettings(char* server);
