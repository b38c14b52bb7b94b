// Entry points of the crypto library "sealbox.dll".
//
// Texts are sealed with AES-256-GCM under a key derived from the pass phrase
// (PBKDF2-HMAC-SHA256, a random 16-byte salt per text) and kept as Base64 of
// salt, nonce, cipher text and tag.
#pragma once

extern "C" {

// Size of the work buffer that DecryptString fills.
#define SEALBOX_WORK_SIZE 4096

// Opens a sealed text into `work` (SEALBOX_WORK_SIZE bytes) and returns it,
// terminated; null when the text is not sealed, was sealed under another pass
// phrase, was changed, or does not fit.
typedef const char* (*DecryptStringFn)(const char* sealed, char* work, const char* pass_phrase);
const char* DecryptString(const char* sealed, char* work, const char* pass_phrase);

// Seals `plain` into `out` (terminated). Returns the length written, or -1
// when it does not fit or fails.
typedef int (*EncryptStringFn)(const char* plain, char* out, int out_size, const char* pass_phrase);
int EncryptString(const char* plain, char* out, int out_size, const char* pass_phrase);

// The SHA-256 digest of the file as 64 lower-case hexadecimal digits into
// `out` (terminated). Returns 0, or -1 when the file cannot be read or the
// buffer is shorter than 65 bytes (then `out` is an empty text when it has
// room for one).
typedef int (*DigestFileFn)(const char* path, char* out, int out_size);
int DigestFile(const char* path, char* out, int out_size);
}
