// The base of every module object of the meeting client. A host loads a
// module library, asks it for a module object and has it execute requests
// given as query texts of key=value pairs joined by '&'. A module derives
// from QnPeerModule and implements Execute.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "meeting/common/QnExport.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnRequest.h"

class QnBrokerAddress;
class QnDevice;
class QnDomain;
class QnJspResponse;
class QnLookupTable;
class QnUser;

class QN_EXPORT QnPeerModule {
 public:
  static constexpr int kMaxPairs = 100;
  static constexpr int kErrorReturnSize = 4096;
  static constexpr int kRedirectSize = 256;
  static constexpr int kRotSize = 128;
  static constexpr int kHelpTextSize = 512;
  static constexpr int kContentVersionsSize = 255;
  static constexpr int kDateSize = 32;

  QnPeerModule();
  virtual ~QnPeerModule();
  // A module object owns its records; a copy would own them twice.
  QnPeerModule(const QnPeerModule&) = delete;
  QnPeerModule& operator=(const QnPeerModule&) = delete;

  // The value of the first pair whose key equals `key` (ASCII case folded),
  // as it stood in the query; null when there is none.
  virtual char* GetCgiValue(const char* key);
  // Answers one request. `pExtra` is the host's request record. The reply is
  // made with new[] (the host hands it back to DeallocMem), or null when the
  // module has answered on the client socket itself.
  virtual char* Execute(const char* query, tagREQUEST* pExtra) = 0;

  tagREQUEST* GetRequestObj() { return m_pRequest; }

  // Query: at most kMaxPairs pairs; a null or empty query changes nothing.
  void ParseString(const char* query);
  int GetNumQueryParams() const { return m_nCount; }
  char* GetCgiKey(int index);
  char* GetCgiValue(int index);

  // The module's own records, read from the settings on first use.
  QnDevice* GetDevice();
  QnDomain* GetDomain();
  QnUser* GetUser();

  // Parses a key/value reply, pairs closed by '&' or a line feed; a last pair
  // that nothing closes is dropped.
  static void ParseResponse(const char* text, QnLookupTable* table);
  // "HTTP/1.0 200 OK" page with the code and message (new[4096], free with
  // delete[]); a message that does not fit is cut.
  char* GetCgiErrorReturn(const char* message, int code);
  // The redirect header to the query's "target" (decoded), else to the
  // default, else empty (new[256], free with delete[]). A target holding a
  // line break counts as absent; one that does not fit gives the empty text.
  char* GetRedirectURL(const char* defaultTarget);
  // The broker reply's detail for the key; null (logged, flag set) when the
  // reply lacks it; null for a null reply.
  char* GetJspDetails(QnJspResponse* reply, const char* key);
  bool IsDetailMissing() const { return m_bDetailMissing; }
  // Every occurrence of `search` replaced; the output must be large enough.
  // An empty search text copies the text unchanged.
  static void Replace(const char* text, const char* search, const char* replacement, char* output);
  // Upper case, then ROT13, in one static buffer of kRotSize bytes.
  static char* RotString(const char* text);

  char Esc2Char(char high, char low);
  // Decodes '+' and "%xx" in place.
  void UnEsc(char* text);
  // A new decoded copy (free with delete[]); null for a null text. With
  // keepDelimiters, "%26" and "%3D" stay as they are.
  static char* URLDecode(const char* text, bool keepDelimiters);

  // The length of an open file (its position is kept), and of a named file
  // (0 when it cannot be opened or is no regular file).
  long QnGetFileSize(std::FILE* file);
  long QnGetFileSize(const char* path);
  // Size and modification time ("%ld" seconds since 1970) of the file whose
  // URL-encoded path is given: 0, or the system's error number.
  int QnGetFileModifyDateAndSize(const char* encodedPath, long* size, char* modified);
  // "%m.%d.%y" local date for a time above 0, else empty; "%Y-%m-%d
  // %H:%M:%S". The output holds kDateSize bytes.
  static void FormatDate(std::time_t time, char* output);
  static void FormatTime(std::time_t time, char* output);

  // Sends every byte on the client socket of the current request, or on the
  // given socket: 1, or 0 after a socket error.
  int SendBuffer(const char* bytes, int length);
  static int SendBuffer(const char* bytes, int length, int socket);

  // Records a content version in "ContentVersions" and the setting `name`.
  // A name that does not fit the list's 254 characters whole leaves the list
  // as it is (logged).
  void MakeContentEntry(const char* name, const char* value);
  // The crypto library's digest of the file into `output`; its result, or -1
  // when the library or its entry is missing.
  int PerformDigestOnFile(const char* path, char* output, int size);
  // Shows a topic of a compiled help file.
  static void LaunchHelp(const char* helpFile, const char* topic);

 protected:
  void DeallocStrings();

  char* m_pKeys[kMaxPairs];
  char* m_pValues[kMaxPairs];
  int32_t m_nCount;
  QnBrokerAddress* m_pBrokerAddress;
  QnDevice* m_pDevice;
  QnDomain* m_pDomain;
  QnUser* m_pUser;
  QnNetUtil m_NetUtil;
  // The request of the current call; a module's Execute stores it here.
  tagREQUEST* m_pRequest;
  bool m_bDetailMissing;
};
