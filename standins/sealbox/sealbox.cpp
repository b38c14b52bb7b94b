/*
 * Seals and opens texts with OpenSSL's AES-256-GCM and digests files with SHA-256. EncryptString
 * lays salt, nonce, cipher text and tag in one buffer and encodes it; DecryptString decodes it and
 * walks the same offsets, deriving the key again from the phrase and the salt it finds there. Both
 * directions share the constants below, so changing a size or the iteration count makes texts
 * sealed earlier unreadable.
 */
#include "standins/sealbox/sealbox.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define SEALBOX_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int kSaltSize = 16;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr int kKeySize = 32;
constexpr int kIterations = 100000;

bool DeriveKey(const char* phrase, const unsigned char* salt, unsigned char* key) {
  return PKCS5_PBKDF2_HMAC(phrase, static_cast<int>(std::strlen(phrase)), salt, kSaltSize,
                           kIterations, EVP_sha256(), kKeySize, key) == 1;
}

std::string ToBase64(const std::vector<unsigned char>& bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text; the resize takes it
  // off again. For 47 bytes that is 4 * 16 + 1 = 65, cut to 64.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes.data(),
                          static_cast<int>(bytes.size()));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// Checks the alphabet itself, since EVP_DecodeBlock would skip blanks around the text; '=' may
// stand only in the last two places. The length test also makes the look at the last two
// characters valid.
bool FromBase64(const char* text, std::vector<unsigned char>* bytes) {
  size_t length = std::strlen(text);
  if (length == 0 || length % 4 != 0) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || (c == '=' && i >= length - 2);
    if (!ok) return false;
  }
  bytes->assign(length / 4 * 3, 0);
  int n = EVP_DecodeBlock(bytes->data(), reinterpret_cast<const unsigned char*>(text),
                          static_cast<int>(length));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes: "YWI=" gives n = 3, and one '=' brings it down
  // to the 2 real bytes.
  size_t padding = (text[length - 1] == '=') + (text[length - 2] == '=');
  bytes->resize(static_cast<size_t>(n) - padding);
  return true;
}

}  // namespace

extern "C" {

SEALBOX_EXPORT const char* DecryptString(const char* sealed, char* work, const char* pass_phrase) {
  if (sealed == nullptr || work == nullptr || pass_phrase == nullptr) return nullptr;
  std::vector<unsigned char> bytes;
  // At least 44 bytes are needed, which is a sealed empty text, so body_size below cannot be
  // negative.
  if (!FromBase64(sealed, &bytes) || bytes.size() < kSaltSize + kNonceSize + kTagSize)
    return nullptr;
  const unsigned char* salt = bytes.data();
  const unsigned char* nonce = salt + kSaltSize;
  const unsigned char* body = nonce + kNonceSize;
  int body_size = static_cast<int>(bytes.size()) - kSaltSize - kNonceSize - kTagSize;
  const unsigned char* tag = body + body_size;
  // One byte of the work buffer is kept for the terminator: 4095 bytes fit, 4096 do not.
  if (body_size >= SEALBOX_WORK_SIZE) return nullptr;
  unsigned char key[kKeySize];
  if (!DeriveKey(pass_phrase, salt, key)) return nullptr;

  std::vector<unsigned char> plain(static_cast<size_t>(body_size) + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, total = 0;
  // The nonce length is not set because 12 bytes is the default for GCM.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &n, body, body_size) == 1;
  total = n;
  // The tag must be set before the final call, which is where it is checked. Until that succeeds
  // the decrypted bytes are unproven, so they stay in plain and reach work only afterwards.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                                 const_cast<unsigned char*>(tag)) == 1 &&
       EVP_DecryptFinal_ex(ctx, plain.data() + total, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return nullptr;
  total += n;
  std::memcpy(work, plain.data(), static_cast<size_t>(total));
  work[total] = '\0';
  OPENSSL_cleanse(plain.data(), plain.size());
  return work;
}

SEALBOX_EXPORT int EncryptString(const char* plain, char* out, int out_size,
                                 const char* pass_phrase) {
  if (plain == nullptr || out == nullptr || out_size <= 0 || pass_phrase == nullptr) return -1;
  int plain_size = static_cast<int>(std::strlen(plain));
  std::vector<unsigned char> bytes(kSaltSize + kNonceSize + static_cast<size_t>(plain_size) +
                                   kTagSize);
  unsigned char* salt = bytes.data();
  unsigned char* nonce = salt + kSaltSize;
  unsigned char* body = nonce + kNonceSize;
  // Salt and nonce lie side by side, so one call fills both. Fresh values for each text keep a key
  // and nonce pair from being used again under the same phrase.
  if (RAND_bytes(salt, kSaltSize + kNonceSize) != 1) return -1;
  unsigned char key[kKeySize];
  if (!DeriveKey(pass_phrase, salt, key)) return -1;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, total = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
            EVP_EncryptUpdate(ctx, body, &n, reinterpret_cast<const unsigned char*>(plain),
                              plain_size) == 1;
  total = n;
  ok = ok && EVP_EncryptFinal_ex(ctx, body + total, &n) == 1;
  total += n;
  // GCM adds no padding, so total equals plain_size here and the tag lands right behind the cipher
  // text, where DecryptString looks for it.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return -1;
  std::string text = ToBase64(bytes);
  // Nothing is written to out unless the text and its terminator fit: "abc" seals to 47 bytes, 64
  // characters, and needs 65.
  if (text.size() + 1 > static_cast<size_t>(out_size)) return -1;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

SEALBOX_EXPORT int DigestFile(const char* path, char* out, int out_size) {
  if (out == nullptr || out_size <= 0) return -1;
  // Emptied before anything can fail, so each later error return leaves an empty text.
  out[0] = '\0';
  if (path == nullptr || out_size < 2 * 32 + 1) return -1;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  unsigned char chunk[8192];
  size_t got;
  while (ok && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    ok = EVP_DigestUpdate(ctx, chunk, got) == 1;
  // fread gives 0 both at the end and on an error; only ferror tells a whole file from one cut
  // short.
  ok = ok && !std::ferror(file);
  std::fclose(file);
  unsigned char digest[32];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 32;
  EVP_MD_CTX_free(ctx);
  if (!ok) return -1;
  // Each call writes two digits and a NUL that the next one overwrites; the last NUL lands in
  // out[64].
  for (unsigned int i = 0; i < length; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return 0;
}
}
