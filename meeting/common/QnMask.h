// Hiding secrets in texts that go to the logs.
#pragma once
#include <string>

// The mask that stands in for a hidden value.
extern const char kQnMask[];

// True for the names of values that are never logged: "password",
// "password2", "creds", "tok" and "DeviceKey" (any case).
bool QnIsSecretKey(const char* key);

// The text with every secret replaced by the mask: the value after one of
// the names above followed by '=' (or an URL-encoded "%3D") up to the next
// '&' or line end, or followed by ':' up to the line end (blanks may stand
// around the separator), and the rest of a "Proxy-Authorization:" line.
std::string QnMaskSecrets(const char* text);

// A SOCKS5 user/password sub-negotiation message as text for the log, with
// the user name and the password masked; other messages are shown as they are.
std::string QnMaskSocksAuth(const unsigned char* message, int length);
