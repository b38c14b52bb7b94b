// COM automation types: BSTR, VARIANT, DATE and text conversions.
#include "platform/com.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/utf8.h"

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// ---- BSTR -----------------------------------------------------------------
// Memory: [uint32_t byte length][characters][0 character]. The length word is
// kept 4 bytes before the first character, as on Windows.

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

// `text` must not be null. SysStringByteLen checks that before it calls this.
uint32_t* LengthWord(BSTR text) { return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - kPrefix); }

}  // namespace

// For 3 characters the block is 4 + 6 + 2 = 12 bytes and the length word holds 6; the closing 0
// isn't counted. The characters are copied by length, so a 0 among them is kept.
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  // Keeps the byte count within the 32-bit length word, with room left for the prefix and the
  // closing 0. The greatest length accepted is 2147483639.
  if (length > (std::numeric_limits<uint32_t>::max() - 16) / sizeof(OLECHAR)) return nullptr;
  const size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
  char* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const uint32_t byte_length = static_cast<uint32_t>(bytes);
  std::memcpy(block, &byte_length, kPrefix);
  BSTR result = reinterpret_cast<BSTR>(block + kPrefix);
  if (text != nullptr) {
    std::memcpy(result, text, bytes);
  } else {
    std::memset(result, 0, bytes);
  }
  result[length] = 0;
  return result;
}

// Ends at the first 0. A text with a 0 inside has to go through SysAllocStringLen.
BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  uint32_t length = 0;
  while (text[length] != 0) ++length;
  return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
  // The block that malloc gave starts at the length word, so that address is the one to free.
  // `text` must therefore come from the functions above.
  if (text != nullptr) std::free(reinterpret_cast<char*>(text) - kPrefix);
}

uint32_t SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t length;
  std::memcpy(&length, LengthWord(text), kPrefix);
  return length;
}

uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

// ---- VARIANT --------------------------------------------------------------

void VariantInit(VARIANT* value) {
  // Overwrites without freeing, so it is meant for a value that owns nothing yet. VariantClear is
  // the one that frees first.
  if (value == nullptr) return;
  std::memset(value, 0, sizeof *value);
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  // With either flag set, the value is a pointer the VARIANT doesn't own, even when the base type
  // is VT_BSTR.
  if ((value->vt & (VT_BYREF | VT_ARRAY)) == 0) {
    if (value->vt == VT_BSTR) {
      SysFreeString(value->bstrVal);
    } else if ((value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) && value->punkVal != nullptr) {
      value->punkVal->Release();
    }
  }
  // Emptying the value means a second clear finds nothing left to free.
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* target, const VARIANT* source) {
  if (target == nullptr || source == nullptr) return E_INVALIDARG;
  if (target == source) return S_OK;
  // The copy is completed in a local before the target is touched, so a failed allocation leaves
  // the target as it was.
  VARIANT copy = *source;
  if ((copy.vt & (VT_BYREF | VT_ARRAY)) == 0) {
    if (copy.vt == VT_BSTR && source->bstrVal != nullptr) {
      copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
      if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if ((copy.vt == VT_UNKNOWN || copy.vt == VT_DISPATCH) && copy.punkVal != nullptr) {
      // The reference is added before the target is cleared. If both hold the same object, its
      // count can't reach zero in between.
      copy.punkVal->AddRef();
    }
  }
  VariantClear(target);
  *target = copy;
  return S_OK;
}

namespace platform {

// ---- texts ----------------------------------------------------------------

namespace {

std::string Utf16ToUtf8(const OLECHAR* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const uint32_t unit = text[i];
    // A high and a low surrogate make one character: D83D DE00 gives 10000 + (3D << 10) + 200 =
    // 1F600, all in hex. The extra ++i steps over the low half.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      const uint32_t low = text[i + 1];
      AppendUtf8(&out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.push_back('?');  // a lone surrogate
    } else {
      AppendUtf8(&out, unit);
    }
  }
  return out;
}

}  // namespace

std::string WideToNarrow(const OLECHAR* text) {
  if (text == nullptr) return std::string();
  size_t length = 0;
  while (text[length] != 0) ++length;
  return Utf16ToUtf8(text, length);
}

std::string WideToNarrow(const std::u16string& text) { return Utf16ToUtf8(text.data(), text.size()); }

// Decodes one UTF-8 sequence per round. `minimum` is the smallest code that needs that many bytes,
// so an overlong form such as C0 80 is refused.
std::u16string NarrowToWide(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    uint32_t code = 0;
    size_t extra = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F, extra = 1, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F, extra = 2, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07, extra = 3, minimum = 0x10000;
    } else {
      // A continuation byte without a lead, or a byte from F8 up, gives one '?' by itself.
      out.push_back(u'?');
      ++i;
      continue;
    }
    size_t taken = 1;
    bool good = true;
    for (; taken <= extra; ++taken) {
      // The byte that breaks a sequence isn't counted in `taken`, so it is decoded afresh: E2
      // followed by 'A' gives "?A".
      if (i + taken >= size || (bytes[i + taken] & 0xC0) != 0x80) {
        good = false;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 2 to 82 to 20AC.
      code = (code << 6) | (bytes[i + taken] & 0x3F);
    }
    if (!good || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      // One '?' for the malformed sequence, then go on after what was taken.
      out.push_back(u'?');
      i += taken;
      continue;
    }
    if (code >= 0x10000) {
      // The reverse of the joining in Utf16ToUtf8: 1F600 becomes F600, which splits into D83D and
      // DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += taken;
  }
  return out;
}

BSTR AllocBstr(const std::string& text) {
  const std::u16string wide = NarrowToWide(text);
  return SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}

std::string BstrToNarrow(BSTR text) {
  if (text == nullptr) return std::string();
  return Utf16ToUtf8(text, SysStringLen(text));
}

// ---- DATE -----------------------------------------------------------------

namespace {

// Days from 1970-01-01 to a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from 1 March, so the leap day falls at its end and January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: year -1 is in era -1, not 0. An era is 400 years, or
  // 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year from 1 March: 1 April gives (153 + 2) / 5 = 31, and 1 January gives 1532 / 5 =
  // 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 1 March of year 0 to 1970-01-01, so that date comes out as
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, so the last day of a leap year isn't counted
  // into the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // `mp` counts from March: 0 to 9 are March to December, 10 and 11 are January and February,
  // which get the year's one back below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

constexpr int64_t kDateEpochFromUnix = -25569;  // 1899-12-30 in days from 1970-01-01
constexpr double kMinDate = -657434.0;          // 0100-01-01
constexpr double kMaxDate = 2958466.0;          // 10000-01-01, excluded

}  // namespace

bool DateToParts(DATE date, DateTimeParts* parts) {
  // The range is checked before the cast below, since converting NaN or a huge double to an
  // integer is undefined. `parts` stays untouched whenever the result is false.
  if (parts == nullptr || !std::isfinite(date) || date < kMinDate || date >= kMaxDate) return false;
  // The whole part counts days, toward zero; the fraction is the time of that
  // day whatever the sign (-1.25 is 1899-12-29 06:00).
  int64_t days = static_cast<int64_t>(date);
  const double fraction = std::fabs(date - static_cast<double>(days));
  int64_t seconds = std::llround(fraction * 86400.0);
  // Rounding can reach a full day: a fraction of 0.999999 is 86399.9 seconds, rounds to 86400 and
  // becomes 00:00:00 of the next day.
  if (seconds >= 86400) {
    seconds -= 86400;
    ++days;
  }
  const int64_t unix_days = days + kDateEpochFromUnix;
  int year, month, day;
  CivilFromDays(unix_days, &year, &month, &day);
  // Needed again after the carry: the last half second of 9999 rounds into the year 10000.
  if (year < 100 || year > 9999) return false;
  parts->year = year;
  parts->month = month;
  parts->day = day;
  parts->hour = static_cast<int>(seconds / 3600);
  parts->minute = static_cast<int>(seconds / 60 % 60);
  parts->second = static_cast<int>(seconds % 60);
  // 1970-01-01 was a Thursday.
  parts->day_of_week = static_cast<int>(((unix_days % 7) + 7 + 4) % 7);
  return true;
}

bool PartsToDate(const DateTimeParts& parts, DATE* date) {
  static const int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked here because it indexes the table below.
  if (date == nullptr || parts.year < 100 || parts.year > 9999 || parts.month < 1 || parts.month > 12) return false;
  // 2000 is a leap year, 1900 is not.
  const bool leap = (parts.year % 4 == 0 && parts.year % 100 != 0) || parts.year % 400 == 0;
  const int month_days = kDaysInMonth[parts.month - 1] + (parts.month == 2 && leap ? 1 : 0);
  if (parts.day < 1 || parts.day > month_days || parts.hour < 0 || parts.hour > 23 || parts.minute < 0 ||
      parts.minute > 59 || parts.second < 0 || parts.second > 59) {
    return false;
  }
  // Subtracting the negative epoch adds 25569, so 1970-01-01 becomes day 25569. `day_of_week` is
  // not read.
  const int64_t days =
      DaysFromCivil(parts.year, static_cast<unsigned>(parts.month), static_cast<unsigned>(parts.day)) -
      kDateEpochFromUnix;
  const double time = (parts.hour * 3600.0 + parts.minute * 60.0 + parts.second) / 86400.0;
  // Before the epoch the fraction still counts forward within the day.
  *date = days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
  return true;
}

// ---- GUID texts ------------------------------------------------------------

std::string GuidToString(const GUID& guid) {
  // The text takes 38 characters and a closing 0.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

bool GuidFromString(const std::string& text, GUID* guid) {
  std::string body = text;
  // Braces are removed as a pair; a single one leaves 37 characters, which the next check refuses.
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  if (body.size() != 36 || guid == nullptr) return false;
  std::string hex;
  for (size_t i = 0; i < body.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place) {
      if (body[i] != '-') return false;
      continue;
    }
    const char c = body[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    hex.push_back(c);
  }
  // `hex` holds the 32 digits without dashes: 0 to 7 are Data1, 8 to 11 Data2, 12 to 15 Data3 and
  // the rest Data4, two for each byte. `guid` is first written here, after the whole text has
  // passed.
  auto field = [&hex](size_t from, size_t count) {
    return static_cast<uint32_t>(std::strtoul(hex.substr(from, count).c_str(), nullptr, 16));
  };
  guid->Data1 = field(0, 8);
  guid->Data2 = static_cast<uint16_t>(field(8, 4));
  guid->Data3 = static_cast<uint16_t>(field(12, 4));
  for (size_t i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
  return true;
}

}  // namespace platform
