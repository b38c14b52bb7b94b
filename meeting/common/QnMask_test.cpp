#include "meeting/common/QnMask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QnMask, HidesEverySecretKindAndNothingElse) {
  const std::string m = kQnMask;
  struct Case {
    const char* text;
    std::string masked;
  } cases[] = {
      {"operation=login&password=s3cret&alias=bob", "operation=login&password=" + m + "&alias=bob"},
      {"PASSWORD2=abc", "PASSWORD2=" + m},
      {"creds=user:pw;next=1", "creds=" + m},
      {"GET /omno/x.jsp?tok=ABCDEF&user=1 HTTP/1.0", "GET /omno/x.jsp?tok=" + m + "&user=1 HTTP/1.0"},
      {"DeviceKey=c2VjcmV0", "DeviceKey=" + m},
      {"creds: user:pw", "creds: " + m},
      {"Proxy-Authorization: Basic dXNlcjpwdw==\r\nHost: h\r\n",
       "Proxy-Authorization: " + m + "\r\nHost: h\r\n"},
      {"proxy-authorization:Basic xyz", "proxy-authorization: " + m},
      // Names that only contain a secret name are left as they are.
      {"token=1&mypassword=2&passwords=3", "token=1&mypassword=2&passwords=3"},
      {"password=&x=1", "password=&x=1"},
      {"plain text without secrets", "plain text without secrets"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.masked, QnMaskSecrets(c.text)) << c.text;
  EXPECT_EQ("", QnMaskSecrets(nullptr));
}

TEST(QnMask, AValueEndsOnlyWhereItEnds) {
  const std::string m = kQnMask;
  struct Case {
    const char* text;
    std::string masked;
  } cases[] = {
      // key=value: up to '&', a line end or the end of the text.
      {"password=two words&alias=bob", "password=" + m + "&alias=bob"},
      {"password=a;b'c\"d\r\nnext", "password=" + m + "\r\nnext"},
      {"tok=abc def\nUser-Agent: x", "tok=" + m + "\nUser-Agent: x"},
      {"password = spaced out&n=1", "password = " + m + "&n=1"},
      {"password\t=x", "password\t=" + m},
      // An URL-encoded '=' (either case of the digits).
      {"q=password%3Ds3cret%20x&n=1", "q=password%3D" + m + "&n=1"},
      {"creds%3du:p", "creds%3d" + m},
      // key: value, up to the end of the line.
      {"creds: user name; pw\r\nHost: h", "creds: " + m + "\r\nHost: h"},
      {"password : a&b", "password : " + m},
  };
  for (const Case& c : cases) EXPECT_EQ(c.masked, QnMaskSecrets(c.text)) << c.text;
}

TEST(QnMask, SecretKeyNames) {
  for (const char* key : {"password", "Password2", "CREDS", "tok", "devicekey"})
    EXPECT_TRUE(QnIsSecretKey(key)) << key;
  for (const char* key : {"UserSID", "token", "", "pass"}) EXPECT_FALSE(QnIsSecretKey(key)) << key;
  EXPECT_FALSE(QnIsSecretKey(nullptr));
}

TEST(QnMask, SocksSubNegotiationHidesUserAndPassword) {
  const unsigned char auth[] = {1, 3, 'b', 'o', 'b', 2, 'p', 'w'};
  std::string text = QnMaskSocksAuth(auth, sizeof auth);
  EXPECT_EQ(std::string::npos, text.find("bob"));
  EXPECT_EQ(std::string::npos, text.find("pw"));
  EXPECT_NE(std::string::npos, text.find(kQnMask));
  const unsigned char cut[] = {1, 9, 'b', 'o', 'b'};
  EXPECT_EQ(std::string::npos, QnMaskSocksAuth(cut, sizeof cut).find("bob"));
  const unsigned char greeting[] = {5, 1, 0};
  EXPECT_EQ("\\x05\\x01\\x00", QnMaskSocksAuth(greeting, sizeof greeting));
}

}  // namespace
