// The masking of secrets in log texts, and of SOCKS5 credentials.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "meeting/common/QnMask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string masked = QnMaskSecrets(text.c_str());
  // Masking is settled: a masked text masks to itself.
  if (QnMaskSecrets(masked.c_str()) != masked) __builtin_trap();
  QnIsSecretKey(text.c_str());
  QnMaskSocksAuth(data, static_cast<int>(size));
  return 0;
}
