// The desktop-sharing service's reading of a request: the request area of
// a message block filled by a client (possibly without its terminator),
// copied out bounded by the area, split into pairs as the dispatcher does
// it, and the lookups and checks that the requests make on those values.

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "meeting/common/QnLookupTable.h"
#include "meeting/common/QnPeerModule.h"
#include "meeting/common/QnText.h"
#include "meeting/deskbridge/DeskbridgeText.h"
#include "meeting/deskbridge/vzChannelLayout.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmk_fuzz::EnterScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned char block[vzChannel::kMsgBlockSize] = {};
  const size_t n = size < vzChannel::kRequestSize ? size : vzChannel::kRequestSize;
  std::memcpy(block + vzChannel::kRequestOffset, data, n);
  // A request area without a terminator runs into the reply area.
  std::memset(block + vzChannel::kReplyOffset, 'r', vzChannel::kReplySize);

  char text[vzChannel::kRequestSize];
  const size_t length =
      vzChannel::TextLength(block, vzChannel::kRequestOffset, vzChannel::kRequestSize);
  if (length >= vzChannel::kRequestSize) __builtin_trap();
  std::memcpy(text, block + vzChannel::kRequestOffset, length);
  text[length] = '\0';

  QnLookupTable request;
  QnPeerModule::ParseResponse(text, &request);
  if (request.GetCount() > QnPeerModule::kMaxPairs) __builtin_trap();
  if (request.hasTag("operation") >= 0) {
    const char* operation = request.GetValue("operation");
    for (const char* name : {"login", "logout", "host", "stophosting", "connect", "disconnect",
                             "checkdeviceinit", "register", "registerapp", "shutdownvarzo"})
      QnEqualNoCase(operation, name);
  }
  long slot = -1;
  if (DbParseDecimal(request.GetValue("offset"), &slot) && (slot < 0 || slot > 1000000009L))
    __builtin_trap();
  for (const char* tag : {"alias", "shareddesktopname", "shareddesktopsid", "client", "usehttp",
                          "userSID", "shareddesktopSID", "host", "port"}) {
    const char* value = request.GetValue(tag);
    if (value == nullptr) __builtin_trap();
    DbHasControlCharacter(value);
    DbIntValue(value);
    const std::string neutral = DbNeutralizeReplyValue(value);
    if (neutral.find_first_of("&\r\n") != std::string::npos) __builtin_trap();
    // Values are copied into fixed buffers, one less than their size.
    char buffer[33];
    std::memset(buffer, 'x', sizeof buffer);
    request.GetValue(tag, buffer, sizeof buffer - 1);
    if (buffer[sizeof buffer - 1] != 'x') __builtin_trap();
  }
  // The login request goes to its module less its closing blank line.
  std::string query(text);
  query.resize(query.size() >= 2 ? query.size() - 2 : 0);
  query += "&appSID=7";
  QnLookupTable module;
  QnPeerModule::ParseResponse(query.c_str(), &module);
  return 0;
}
