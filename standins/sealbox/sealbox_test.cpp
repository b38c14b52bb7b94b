/*
 * Tests the sealbox entry points by real round trips, with no fixed sealed text, because the
 * random salt and nonce make each result differ. The cases cover a wrong phrase, damaged input,
 * the exact buffer limits and file digests.
 */
#include "standins/sealbox/sealbox.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/testing_scratch.h"

namespace {

const char kPhrase[] = "brass lantern on the hill";

// The buffer has room for the longest text used here: 4096 characters become 4140 bytes and 5520
// Base64 characters. A failure is reported without ending the test, and gives an empty text.
std::string Seal(const char* plain, const char* phrase = kPhrase) {
  char out[8192];
  int n = EncryptString(plain, out, sizeof out, phrase);
  EXPECT_GT(n, 0);
  return n > 0 ? std::string(out) : std::string();
}

TEST(Sealbox, SealedTextOpensWithItsPhraseOnly) {
  std::string sealed = Seal("device-key-0123");
  EXPECT_EQ(std::string::npos, sealed.find("device-key"));
  EXPECT_NE(sealed, Seal("device-key-0123")) << "each sealing uses a fresh salt and nonce";

  char work[SEALBOX_WORK_SIZE];
  const char* plain = DecryptString(sealed.c_str(), work, kPhrase);
  ASSERT_NE(nullptr, plain);
  EXPECT_STREQ("device-key-0123", plain);
  EXPECT_EQ(nullptr, DecryptString(sealed.c_str(), work, "another phrase entirely"));
}

TEST(Sealbox, DamagedOrForeignTextsAreRefused) {
  std::string sealed = Seal("secret");
  std::string flipped = sealed;
  // Character 30 carries bits of bytes 22 and 23, which are in the nonce (bytes 16 to 27). The
  // text remains valid Base64, so it is the tag check that refuses it.
  flipped[30] = flipped[30] == 'A' ? 'B' : 'A';
  char work[SEALBOX_WORK_SIZE];
  // The cut text decodes to 15 bytes, fewer than the 44 that salt, nonce and tag take.
  for (const std::string& text : {flipped, std::string("0"), std::string(""),
                                  std::string("not base64!"), sealed.substr(0, 20)}) {
    EXPECT_EQ(nullptr, DecryptString(text.c_str(), work, kPhrase)) << text;
  }
  EXPECT_EQ(nullptr, DecryptString(nullptr, work, kPhrase));
}

TEST(Sealbox, TextsTooLongForTheWorkBufferAreRefused) {
  std::string plain(SEALBOX_WORK_SIZE, 'k');
  std::string sealed = Seal(plain.c_str());
  char work[SEALBOX_WORK_SIZE];
  EXPECT_EQ(nullptr, DecryptString(sealed.c_str(), work, kPhrase));
  // One character less, 4095, just leaves room for the terminator.
  plain.pop_back();
  sealed = Seal(plain.c_str());
  ASSERT_NE(nullptr, DecryptString(sealed.c_str(), work, kPhrase));
  EXPECT_EQ(plain, work);

  char small[16];
  EXPECT_EQ(-1, EncryptString("abc", small, sizeof small, kPhrase));
}

TEST(Sealbox, DigestOfAFile) {
  vmk_testing::ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string path = scratch.file("data");
  vmk_testing::WriteFileBytes(path, "abc");
  char out[65];
  ASSERT_EQ(0, DigestFile(path.c_str(), out, sizeof out));
  EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", out);
  // One byte short of 64 digits and a terminator; the "x" shows that the failing call empties the
  // buffer.
  char short_out[64] = "x";
  EXPECT_EQ(-1, DigestFile(path.c_str(), short_out, sizeof short_out));
  EXPECT_STREQ("", short_out);
  EXPECT_EQ(-1, DigestFile((path + ".missing").c_str(), out, sizeof out));
}

}  // namespace
