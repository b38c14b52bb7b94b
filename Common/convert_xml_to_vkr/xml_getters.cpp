#include "Common/convert_xml_to_vkr/xml_getters.h"

#include "platform/ascii.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool is_white(char c) { return is_white_space(c); }

std::string_view trim_view(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_white(text[begin])) ++begin;
  while (end > begin && is_white(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Where `key` first occurs in the line, or npos. The keys are attribute
// names with their "=": when the key holds one '=', only the line's '='
// characters are places where it can stand, and lines hold few of them.
size_t find_key(std::string_view line, std::string_view key) {
  const size_t equals = key.find('=');
  if (equals == std::string_view::npos || key.find('=', equals + 1) != std::string_view::npos) return line.find(key);
  const char* data = line.data();
  size_t from = equals;
  while (from + (key.size() - equals) <= line.size()) {
    const void* found = std::memchr(data + from, '=', line.size() - from);
    if (found == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(found) - data);
    const size_t start = at - equals;
    if (at + (key.size() - equals) > line.size()) break;
    if (std::memcmp(data + start, key.data(), key.size()) == 0) return start;
    from = at + 1;
  }
  return std::string_view::npos;
}

// The text after the first occurrence of `key`, or false when it is absent.
bool text_after_key(std::string_view line, std::string_view key, std::string_view& rest) {
  const size_t at = find_key(line, key);
  if (at == std::string_view::npos) return false;
  rest = line.substr(at + key.size());
  return true;
}

// The digits at p (up to end) added to `digits`; where they stop.
inline const char* read_digits(const char* p, const char* end, uint64_t& digits) {
  for (; p < end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (d > 9) break;
    digits = digits * 10 + d;
  }
  return p;
}

// A plain decimal "[-]digits[.digits]" of at most 15 digits, not followed
// by an exponent, as the double nearest to it: its digits make a whole
// number below 2^53 and the power of ten it is divided by is exact, so the
// one division rounds the exact quotient, which is what strtod gives.
// False for any other text, and for the "0x" that begins a hexadecimal
// number.
inline bool short_decimal(const char* p, const char* end, double* value) {
  static const double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  // More than 19 digits overflow `digits`, but those are refused anyway.
  uint64_t digits = 0;
  const char* q = read_digits(p, end, digits);
  const ptrdiff_t whole = q - p;
  ptrdiff_t places = 0;
  if (q < end && *q == '.') {
    const char* fraction = q + 1;
    q = fraction;
    if (end - fraction >= 4) {
      // The file's four places, tested and added at once.
      uint32_t four;
      std::memcpy(&four, fraction, 4);
      if (((four & 0xf0f0f0f0u) | (((four + 0x06060606u) & 0xf0f0f0f0u) >> 4)) == 0x33333333u) {
        const unsigned char* d = reinterpret_cast<const unsigned char*>(fraction);
        digits = digits * 10000 + (d[0] - '0') * 1000u + (d[1] - '0') * 100u + (d[2] - '0') * 10u + (d[3] - '0');
        q += 4;
      }
    }
    q = read_digits(q, end, digits);
    places = q - fraction;
  }
  const ptrdiff_t count = whole + places;
  if (count == 0 || count > 15) return false;
  if (q < end && ((*q | 0x20) == 'e' || (whole == 1 && places == 0 && digits == 0 && (*q | 0x20) == 'x'))) return false;
  const double magnitude = static_cast<double>(digits) / kPowers[places];
  *value = negative ? -magnitude : magnitude;
  return true;
}

// The value of unquote_value, as a view into its text.
std::string_view unquote_view(std::string_view text) {
  std::string_view value = trim_view(text);
  if (!value.empty() && value[0] == '"') value.remove_prefix(1);
  const size_t quote = value.find('"');
  if (quote == std::string_view::npos || quote == 0) return std::string_view();
  return trim_view(value.substr(0, quote));
}

// The unquoted value after `key`, or "" when the key is absent.
std::string_view unquoted_after(std::string_view line, std::string_view key) {
  std::string_view rest;
  if (!text_after_key(line, key, rest)) return std::string_view();
  return unquote_view(rest);
}

// After a key that ends in the opening quote: the text up to the next
// quote, untrimmed; "" when the key is absent or the quote never comes.
std::string_view quoted_after(std::string_view line, std::string_view key) {
  std::string_view rest;
  if (!text_after_key(line, key, rest)) return std::string_view();
  const size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return std::string_view();
  return rest.substr(0, quote);
}

// The trimmed text of a "<Tag>text</Tag>" line, or false.
bool element_text(std::string_view line, std::string_view& text) {
  const size_t close = line.find('>');
  if (close == std::string_view::npos || close == 0) return false;
  const std::string_view tag = line.substr(1, close - 1);
  const std::string_view rest = trim_view(line.substr(close + 1));
  // The closing tag "</" + tag, searched without building it.
  size_t at = rest.find("</");
  while (at != std::string_view::npos && rest.compare(at + 2, tag.size(), tag) != 0) at = rest.find("</", at + 1);
  if (at == std::string_view::npos || at == 0) return false;
  text = trim_view(rest.substr(0, at));
  return true;
}

// The C library's conversions need a terminated text: short texts are
// copied to the stack, long ones to the heap.
template <typename Convert>
auto convert_terminated(std::string_view text, Convert convert) {
  char small[64];
  if (text.size() < sizeof small) {
    if (!text.empty()) std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
    return convert(small);
  }
  const std::string copy(text);
  return convert(copy.c_str());
}

}  // namespace

window_marks mark_window(std::string_view line, size_t base) {
  const size_t size = line.size();
  const size_t count = size - base < 64 ? size - base : 64;
  const char* data = line.data() + base;
  uint64_t equals = 0;
  uint64_t quotes = 0;
#if defined(__SSE2__)
  const __m128i equal_sign = _mm_set1_epi8('=');
  const __m128i quote_sign = _mm_set1_epi8('"');
  for (size_t at = 0; at < count; at += 16) {
    __m128i bytes;
    size_t shift = 0;  // bytes loaded before `at`, whose marks are dropped
    if (count - at >= 16) {
      bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    } else if (base + count >= 16) {
      // The line's last 16 bytes, without reading past its end.
      shift = 16 - (count - at);
      bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at - shift));
    } else {
      alignas(16) char tail[16] = {};
      std::memcpy(tail, data + at, count - at);
      bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    }
    const uint32_t e = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, equal_sign))) >> shift;
    const uint32_t q = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote_sign))) >> shift;
    equals |= static_cast<uint64_t>(e) << at;
    quotes |= static_cast<uint64_t>(q) << at;
  }
#else
  for (size_t j = 0; j < count; ++j) {
    if (data[j] == '=') equals |= uint64_t{1} << j;
    if (data[j] == '"') quotes |= uint64_t{1} << j;
  }
#endif
  window_marks marks;
  marks.quotes = quotes;
  const bool quote_after = count == 64 && base + 64 < size && data[64] == '"';
  marks.pairs = equals & ((quotes >> 1) | (quote_after ? uint64_t{1} << 63 : 0));
  return marks;
}

std::string trim_text(std::string_view text) { return std::string(trim_view(text)); }

std::string text_after(std::string_view text, size_t count) {
  if (count >= text.size()) return std::string();
  return std::string(text.substr(count));
}

std::string text_before(std::string_view text, size_t count) { return std::string(text.substr(0, count)); }

std::string upper_text(std::string_view text) { return platform::ToUpperAscii(std::string(text)); }

std::string lower_text(std::string_view text) { return platform::ToLowerAscii(std::string(text)); }


int text_to_int(std::string_view text) {
  // The usual short number, "[sign]digits" after white space, is read at
  // once: up to 18 digits it cannot leave the range of a long, so strtol's
  // clamping has nothing to do before the int range's.
  size_t at = 0;
  while (at < text.size() && is_white(text[at])) ++at;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  uint64_t digits = 0;
  const char* start = text.data() + at;
  const char* stop = read_digits(start, text.data() + text.size(), digits);
  if (stop - start <= 18) {
    const int64_t value = negative ? -static_cast<int64_t>(digits) : static_cast<int64_t>(digits);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
  }
  const long value = convert_terminated(text, [](const char* t) { return std::strtol(t, nullptr, 10); });
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

namespace {

// text_to_double for the texts that are no short decimal, from `at`, the
// first byte after the leading white space.
__attribute__((noinline)) double longer_text_to_double(std::string_view text, size_t at) {
  size_t digits = at;
  if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
  const bool plain = digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.') &&
                     !(text[digits] == '0' && digits + 1 < text.size() && (text[digits + 1] | 0x20) == 'x');
  if (plain && text[at] != '+') {
    double value = 0.0;
    const auto result = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (result.ec == std::errc()) return value;
  }
  return convert_terminated(text, [](const char* t) { return std::strtod(t, nullptr); });
}

}  // namespace

double text_to_double(std::string_view text) {
  // The usual short decimal is read at once; other plain decimal numbers
  // with from_chars, which gives the same value as strtod; hexadecimal,
  // infinity, NaN and numbers out of range are left to strtod itself.
  size_t at = 0;
  while (at < text.size() && is_white(text[at])) ++at;
  double quick = 0.0;
  if (short_decimal(text.data() + at, text.data() + text.size(), &quick)) return quick;
  return longer_text_to_double(text, at);
}


std::string unquote_value(std::string_view text) { return std::string(unquote_view(text)); }

CPoint3d parse_xyz(std::string_view text, std::string_view separator) {
  double x = 0.0, y = 0.0, z = 0.0;
  std::string_view rest = trim_view(text);
  if (rest.empty() || separator.empty()) {
    if (!rest.empty()) x = text_to_double(rest);
    return CPoint3d(x, y, z);
  }
  const size_t p = rest.find(separator);
  if (p != std::string_view::npos && p > 0) {
    x = text_to_double(rest.substr(0, p));
    rest = p + 1 >= rest.size() ? std::string_view() : trim_view(rest.substr(p + 1));
    const size_t q = rest.find(separator);
    if (q != std::string_view::npos && q > 0) {
      y = text_to_double(rest.substr(0, q));
      z = text_to_double(q + 1 >= rest.size() ? std::string_view() : trim_view(rest.substr(q + 1)));
    } else {
      y = text_to_double(rest);
    }
  } else {
    x = text_to_double(rest);
  }
  return CPoint3d(x, y, z);
}

int get_id_attribute(std::string_view line) { return text_to_int(unquoted_after(line, "id=")); }
int get_count_attribute(std::string_view line) { return text_to_int(unquoted_after(line, "count=")); }
int get_index_attribute(std::string_view line) { return text_to_int(unquoted_after(line, "index=")); }
std::string get_name_attribute(std::string_view line) { return std::string(unquoted_after(line, "name=")); }
std::string get_value_attribute(std::string_view line) { return std::string(unquoted_after(line, "value=")); }
double get_width_attribute(std::string_view line) { return text_to_double(unquoted_after(line, "width=")); }
double get_height_attribute(std::string_view line) { return text_to_double(unquoted_after(line, "height=")); }

CPoint3d get_point_attribute(std::string_view name, std::string_view line) {
  std::string_view rest;
  if (!text_after_key(line, std::string(name) + "=", rest)) return CPoint3d();
  return parse_xyz(unquote_view(rest), " ");
}

int get_front_material_attribute(std::string_view line) {
  return text_to_int(quoted_after(line, "frontMaterial=\""));
}
int get_back_material_attribute(std::string_view line) {
  return text_to_int(quoted_after(line, "backMaterial=\""));
}
int get_layer_attribute(std::string_view line) { return text_to_int(quoted_after(line, "layer=\"")); }

// The key name + "=\"", built on the stack for the usual short names.
template <typename Use>
auto with_quoted_key(std::string_view name, Use use) {
  char small[64];
  if (name.size() + 2 <= sizeof small) {
    if (!name.empty()) std::memcpy(small, name.data(), name.size());
    small[name.size()] = '=';
    small[name.size() + 1] = '"';
    return use(std::string_view(small, name.size() + 2));
  }
  const std::string key = std::string(name) + "=\"";
  return use(std::string_view(key));
}

double get_double_attribute(std::string_view name, std::string_view line) {
  return with_quoted_key(name, [line](std::string_view key) { return text_to_double(quoted_after(line, key)); });
}

void get_quoted_attributes(std::string_view line, const std::string_view* names, std::string_view* texts,
                           size_t count) {
  constexpr size_t kMost = 8;
  if (count > kMost) {
    for (size_t k = 0; k < count; ++k)
      texts[k] = with_quoted_key(names[k], [line](std::string_view key) { return quoted_after(line, key); });
    return;
  }
  bool found[kMost] = {};
  for (size_t k = 0; k < count; ++k) texts[k] = std::string_view();
  // Every `name="` ends in a '=' and a quote: the first such pair after
  // the name is where a search for the name's key would first find it.
  size_t left = count;
  const char* data = line.data();
  for_each_quoted_value(line, [&](size_t i, std::string_view value, bool closed) {
    for (size_t k = 0; k < count; ++k) {
      const size_t n = names[k].size();
      if (found[k] || i < n) continue;
      const char* name = names[k].data();
      const char* before = data + i - n;
      if (n == 1 ? before[0] != name[0] : std::memcmp(before, name, n) != 0) continue;
      found[k] = true;
      --left;
      if (closed) texts[k] = value;
    }
    return left > 0;
  });
}

bool get_bool_attribute(std::string_view name, std::string_view line) {
  return with_quoted_key(name,
                         [line](std::string_view key) { return equal_no_case(quoted_after(line, key), "true"); });
}

int get_element_int(std::string_view line) {
  std::string_view text;
  return element_text(line, text) ? text_to_int(text) : 0;
}

double get_element_double(std::string_view line) {
  std::string_view text;
  return element_text(line, text) ? text_to_double(text) : 0.0;
}

std::string get_element_text(std::string_view line) {
  std::string_view text;
  return element_text(line, text) ? std::string(text) : std::string();
}

bool get_element_bool(std::string_view line) {
  std::string_view text;
  return element_text(line, text) && equal_no_case(text, "true");
}

int get_color_element(std::string_view line) {
  static const std::string_view key = "<Color> #";
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return 0;
  const std::string_view digits = line.substr(at + key.size(), 6);
  return static_cast<int>(convert_terminated(digits, [](const char* t) { return std::strtol(t, nullptr, 16); }));
}
