#include "meeting/common/QnMask.h"

#include <cstring>

#include "meeting/common/QnText.h"

const char kQnMask[] = "********";

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A "key=value" value runs to '&' or the line's end; a "key: value" value to
// the line's end. Blanks, ';' and quotes are part of a value.
bool EndsValue(char c, bool colon_form) {
  return c == '\0' || c == '\r' || c == '\n' || (!colon_form && c == '&');
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The length of the separator at `p` ('=', ':' or an URL-encoded '='), 0 for none.
size_t SeparatorAt(const char* p, bool* colon_form) {
  *colon_form = *p == ':';
  if (*p == '=' || *p == ':') return 1;
  if (p[0] == '%' && p[1] == '3' && (p[2] == 'D' || p[2] == 'd')) return 3;
  return 0;
}

const char* const kSecretKeys[] = {"password", "password2", "creds", "tok", "DeviceKey"};
const char kProxyAuthorization[] = "Proxy-Authorization";

bool IsSecretName(const char* name, size_t n) {
  for (const char* key : kSecretKeys)
    if (QnEqualNoCase(name, n, key)) return true;
  return false;
}

}  // namespace

bool QnIsSecretKey(const char* key) {
  return key != nullptr && IsSecretName(key, std::strlen(key));
}

std::string QnMaskSecrets(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  size_t length = std::strlen(text);
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    // A name starts at the beginning or after a character that is not part
    // of a name.
    if (IsNameChar(text[i]) && (i == 0 || !IsNameChar(text[i - 1]))) {
      size_t end = i;
      while (end < length && IsNameChar(text[end])) ++end;
      size_t n = end - i;
      out.append(text + i, n);
      if (end < length && QnEqualNoCase(text + i, n, kProxyAuthorization) && text[end] == ':') {
        // The whole rest of the header line.
        out += ": ";
        out += kQnMask;
        size_t stop = end;
        while (stop < length && text[stop] != '\r' && text[stop] != '\n') ++stop;
        i = stop;
        continue;
      }
      if (IsSecretName(text + i, n)) {
        size_t sep = end;
        while (IsBlank(text[sep])) ++sep;
        bool colon_form = false;
        size_t sep_length = SeparatorAt(text + sep, &colon_form);
        if (sep_length > 0) {
          size_t value = sep + sep_length;
          while (IsBlank(text[value])) ++value;
          out.append(text + end, value - end);
          size_t stop = value;
          while (!EndsValue(text[stop], colon_form)) ++stop;
          if (stop > value) out += kQnMask;
          i = stop;
          continue;
        }
      }
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string QnMaskSocksAuth(const unsigned char* message, int length) {
  std::string out;
  if (message == nullptr || length <= 0) return out;
  // Version 1 sub-negotiation: 1, user length, user, password length, password.
  if (message[0] == 0x01 && length >= 2) {
    int user_length = message[1];
    if (2 + user_length < length) {
      int password_length = message[2 + user_length];
      if (3 + user_length + password_length == length) {
        out = "\\x01 user=";
        out += kQnMask;
        out += " password=";
        out += kQnMask;
        return out;
      }
    }
    // Not a well-formed message: nothing of it is shown.
    return std::string("\\x01 ") + kQnMask;
  }
  for (int i = 0; i < length; ++i) {
    unsigned char c = message[i];
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
