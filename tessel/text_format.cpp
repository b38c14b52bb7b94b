#include "tessel/text_format.h"

#include <charconv>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

struct spec {
  bool left = false;  // '-'
  bool zero = false;  // '0'
  bool other_flag = false;  // '+', ' ', '#': left to snprintf
  int width = 0;
  int precision = -1;
  int length = 0;  // 0 int, 1 long, 2 long long, 3 size_t, -1 short, -2 char
  char conversion = 0;
  const char* length_at = nullptr;  // where the length modifier starts
};

// An integer conversion through snprintf, with the value passed as the
// long long (or unsigned long long) that the rebuilt format names.
template <typename T>
void append_integer_by_snprintf(std::string& out, const spec& s, const char* begin, T value) {
  char fmt[64];
  const size_t n = static_cast<size_t>(s.length_at - begin);
  if (n + 4 >= sizeof fmt) return;
  std::memcpy(fmt, begin, n);
  fmt[n] = 'l';
  fmt[n + 1] = 'l';
  fmt[n + 2] = s.conversion;
  fmt[n + 3] = '\0';
  char small[128];
  const int needed = std::snprintf(small, sizeof small, fmt, value);
  if (needed > 0 && static_cast<size_t>(needed) < sizeof small) out.append(small, static_cast<size_t>(needed));
}

// Pads `body` (which may begin with '-') to the width and appends it.
void append_padded(std::string& out, const spec& s, const char* body, size_t size, bool numeric) {
  const size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
  if (size >= width) {
    out.append(body, size);
  } else if (s.left) {
    out.append(body, size);
    out.append(width - size, ' ');
  } else if (s.zero && numeric) {
    size_t sign = (size > 0 && body[0] == '-') ? 1 : 0;
    out.append(body, sign);
    out.append(width - size, '0');
    out.append(body + sign, size - sign);
  } else {
    out.append(width - size, ' ');
    out.append(body, size);
  }
}

// One conversion the fast way does not take, through snprintf.
template <typename T>
void append_by_snprintf(std::string& out, const char* begin, const char* end, T value) {
  char fmt[64];
  const size_t n = static_cast<size_t>(end - begin);
  if (n >= sizeof fmt) return;
  std::memcpy(fmt, begin, n);
  fmt[n] = '\0';
  char small[128];
  const int needed = std::snprintf(small, sizeof small, fmt, value);
  if (needed < 0) return;
  if (static_cast<size_t>(needed) < sizeof small) {
    out.append(small, static_cast<size_t>(needed));
    return;
  }
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(needed) + 1);
  std::snprintf(&out[at], static_cast<size_t>(needed) + 1, fmt, value);
  out.resize(at + static_cast<size_t>(needed));
}

void append_integer(std::string& out, const spec& s, const char* begin, va_list& args) {
  const bool is_signed = s.conversion == 'd' || s.conversion == 'i';
  const int base = (s.conversion == 'x' || s.conversion == 'X') ? 16 : 10;
  char body[32];
  std::to_chars_result r{};
  if (is_signed) {
    long long v;
    switch (s.length) {
      case 1: v = va_arg(args, long); break;
      case 2: v = va_arg(args, long long); break;
      case 3: v = static_cast<long long>(va_arg(args, ptrdiff_t)); break;
      case -1: v = static_cast<short>(va_arg(args, int)); break;
      case -2: v = static_cast<signed char>(va_arg(args, int)); break;
      default: v = va_arg(args, int); break;
    }
    if (s.other_flag || s.precision >= 0) {
      append_integer_by_snprintf(out, s, begin, v);
      return;
    }
    r = std::to_chars(body, body + sizeof body, v, base);
  } else {
    unsigned long long v;
    switch (s.length) {
      case 1: v = va_arg(args, unsigned long); break;
      case 2: v = va_arg(args, unsigned long long); break;
      case 3: v = va_arg(args, size_t); break;
      case -1: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
      case -2: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
      default: v = va_arg(args, unsigned); break;
    }
    if (s.other_flag || s.precision >= 0) {
      append_integer_by_snprintf(out, s, begin, v);
      return;
    }
    r = std::to_chars(body, body + sizeof body, v, base);
    if (s.conversion == 'X')
      for (char* p = body; p < r.ptr; ++p)
        if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
  }
  append_padded(out, s, body, static_cast<size_t>(r.ptr - body), true);
}

// The rounding mode of double arithmetic is to nearest. On x86-64 that
// mode is in MXCSR, read at the cost of one instruction.
bool rounding_to_nearest() {
#if defined(__SSE2__)
  return (_mm_getcsr() & 0x6000u) == 0;
#else
  return std::fegetround() == FE_TONEAREST;
#endif
}

// The quick form of the test below, with doubles: |v| x 10^4 is the double
// product p plus its exact error e, and r is p rounded to a whole number.
// The distance of p + e to r, worked out with one rounding at most, must be
// clearly below 10^4 x ulp(v) / 2; a distance close to that bound is left
// to the exact test. 1 with the whole number r in `units`, 0 when v is no
// such decimal, -1 when the exact test must decide.
int few_decimal_units(double v, uint64_t* units) {
  const double a = std::fabs(v);
  uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  const uint64_t biased = bits >> 52;
  if (biased <= 52 || !rounding_to_nearest()) return -1;
  const uint64_t ulp_bits = (biased - 52) << 52;
  double ulp;
  std::memcpy(&ulp, &ulp_bits, sizeof ulp);
  const double p = a * 10000.0;
  const double e = std::fma(a, 10000.0, -p);
  const double shift = 4503599627370496.0;  // 2^52
  const double r = (p + shift) - shift;
  const double distance = std::fabs((p - r) + e);
  if (distance > 5100.0 * ulp) return 0;
  if (!(distance < 4900.0 * ulp)) return -1;
  *units = static_cast<uint64_t>(r);
  return 1;
}

// The digits of v when a decimal of at most four places, and at most nine
// significant digits, reads back as v: that decimal is then the shortest
// form (no two such decimals read back as one double below 1e9), and "%.9g"
// and longer precisions write it as it stands. v times 10^4 is exact in a
// long double of 64 bits, and so is its distance to the nearest whole
// number, which decides whether the decimal reads back as v.
bool few_decimals(double v, char* body, size_t* size) {
  uint64_t units = 0;
  if (!(std::fabs(v) < 1e9) || v == 0.0) return false;
  const int quick = few_decimal_units(v, &units);
  if (quick == 0) return false;
  if (quick < 0) {
    if (std::numeric_limits<long double>::digits < 64) return false;
    const long double scaled = std::fabs(static_cast<long double>(v) * 10000.0L);
    const long double shift = 9223372036854775808.0L;
    const long double rounded = (scaled + shift) - shift;
    int exponent = 0;
    std::frexp(v, &exponent);
    const long double half_ulp_scaled = std::ldexp(5000.0L, exponent - 53);  // 10^4 x ulp(v) / 2
    if (!(std::fabs(scaled - rounded) < half_ulp_scaled)) return false;
    units = static_cast<uint64_t>(rounded);
  }
  const uint64_t whole = units / 10000;
  uint64_t fraction = units % 10000;
  int places = 4;
  while (places > 0 && fraction % 10 == 0) {
    fraction /= 10;
    --places;
  }
  char* o = body;
  if (std::signbit(v)) *o++ = '-';
  char* digits = o;
  o = std::to_chars(o, body + 32, whole).ptr;
  int significant = whole > 0 ? static_cast<int>(o - digits) + places : 0;
  if (places > 0) {
    *o++ = '.';
    for (int i = places - 1; i >= 0; --i) {
      o[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    if (whole == 0) {
      int lead = 0;
      while (lead < places && o[lead] == '0') ++lead;
      significant = places - lead;
    }
    o += places;
  }
  if (significant > 9) return false;
  *size = static_cast<size_t>(o - body);
  return true;
}

// Whether double arithmetic rounds to nearest, told by two sums that any
// other rounding mode makes otherwise: 1 + a quarter of the gap above 1
// stays 1 (rounding up gives the next double), 1 + three quarters of it
// gives the next double (rounding down or toward zero gives 1). Cheaper
// than reading the mode from its register, which stalls the processor;
// the addends are read at run time, so that the compiler cannot work the
// sums out in its own mode.
bool sums_round_to_nearest() {
  static volatile const double quarter = 0x1p-54;
  static volatile const double three_quarters = 0x1.8p-53;
  const double low = 1.0 + quarter;
  const double high = 1.0 + three_quarters;
  return low == 1.0 && high == 1.0 + 0x1p-52;
}

// The digits of v when v is the double nearest to a decimal of at most
// four places and nine significant digits: the usual point of a scene.
// The decimal is tried at once: units = v x 10^4 rounded, and units / 10^4,
// one correctly rounded division of two exact numbers, gives the double
// nearest to that decimal, which is what reading the decimal gives. When
// that is v, the decimal is v's shortest form (as few_decimals says), and
// "%.9g" writes it as it stands. False when it is not, and in any rounding
// mode but to nearest, where the division would round otherwise.
bool four_places(double v, char* body, size_t* size) {
  const double a = std::fabs(v);
  if (!(a < 1e9) || !sums_round_to_nearest()) return false;
  const double shift = 4503599627370496.0;  // 2^52: adding it and taking it away rounds to a whole number
  const double r = (a * 10000.0 + shift) - shift;
  if (r / 10000.0 != a) return false;
  const uint64_t units = static_cast<uint64_t>(r);
  const uint64_t whole = units / 10000;
  const unsigned fraction = static_cast<unsigned>(units - whole * 10000);
  char* o = body;
  *o = '-';
  o += std::signbit(v) ? 1 : 0;
  if (whole < 10) {
    *o++ = static_cast<char>('0' + whole);
  } else {
    char* const digits = o;
    o = std::to_chars(o, body + 32, whole).ptr;
    if (whole >= 100000 && fraction != 0) {
      // Nine significant digits at most.
      int places = 4;
      for (unsigned f = fraction; f % 10 == 0; f /= 10) --places;
      if ((o - digits) + places > 9) return false;
    }
  }
  if (fraction != 0) {
    // The four places as two pairs of digits, then their trailing zeros
    // dropped.
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const unsigned high = fraction / 100;
    const unsigned low = fraction % 100;
    o[0] = '.';
    std::memcpy(o + 1, kPairs + 2 * high, 2);
    std::memcpy(o + 3, kPairs + 2 * low, 2);
    o += low != 0 ? (low % 10 != 0 ? 5 : 4) : (high % 10 != 0 ? 3 : 2);
  }
  *size = static_cast<size_t>(o - body);
  return true;
}

// "%.<precision>g" through the shortest form that reads back as v: when
// that form has no more significant digits than the precision, rounding v
// to the precision gives the same digits (the gap between such decimals is
// far wider than the gap between doubles), so only the layout is left to
// do. False when the shortest form is longer.
bool general_from_shortest(double v, int precision, char* body, size_t* size) {
  // Subnormals have too few bits, and 16 or more digits come too close to
  // the gap between doubles, for the argument; in the other rounding modes
  // printf rounds the digits otherwise.
  if (precision > 15 || (v != 0.0 && !std::isnormal(v)) || !rounding_to_nearest()) return false;
  // Whole numbers with no more digits than the precision: their digits.
  static const double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (std::fabs(v) < kPowers[precision]) {
    const int64_t whole = static_cast<int64_t>(v);
    if (static_cast<double>(whole) == v) {
      char* o = body;
      if (whole == 0 && std::signbit(v)) *o++ = '-';
      o = std::to_chars(o, body + 32, whole).ptr;
      *size = static_cast<size_t>(o - body);
      return true;
    }
  }
  if (precision >= 9 && few_decimals(v, body, size)) return true;
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  if (r.ec != std::errc()) return false;
  const char* p = sci;
  const char* stop = r.ptr;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  int count = 0;
  for (; p < stop && *p != 'e'; ++p)
    if (*p != '.') {
      if (count == static_cast<int>(sizeof digits)) return false;
      digits[count++] = *p;
    }
  if (p == stop || count > precision) return false;
  int exponent = 0;
  const bool negative_exponent = p + 1 < stop && p[1] == '-';
  for (const char* e = p + 2; e < stop; ++e) exponent = exponent * 10 + (*e - '0');
  if (negative_exponent) exponent = -exponent;
  if (exponent < -4 || exponent >= precision) {
    std::memcpy(body, sci, static_cast<size_t>(stop - sci));  // already printf's %e layout
    *size = static_cast<size_t>(stop - sci);
    return true;
  }
  char* o = body;
  if (negative) *o++ = '-';
  if (exponent >= 0) {
    for (int i = 0; i <= exponent; ++i) *o++ = i < count ? digits[i] : '0';
    if (count > exponent + 1) {
      *o++ = '.';
      for (int i = exponent + 1; i < count; ++i) *o++ = digits[i];
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -exponent - 1; ++i) *o++ = '0';
    for (int i = 0; i < count; ++i) *o++ = digits[i];
  }
  *size = static_cast<size_t>(o - body);
  return true;
}

// The whole number nearest to a x scale when p, its product rounded, lies
// half way (d = p - r is one half): the product's exact error decides.
[[gnu::noinline]] double break_tie(double a, double scale, double p, double d, double r) {
  const double e = std::fma(a, scale, -p);
  if (d == 0.5 && e > 0.0) return r + 1.0;
  if (d == -0.5 && e < 0.0) return r - 1.0;
  return r;
}

// |v| times 10^precision (up to 4) rounded to the nearest whole number,
// ties to even, as printf rounds in the usual rounding mode, with doubles
// alone: p, the product rounded, is the exact value p + e but for an error
// e of at most a sixteenth (p stays below 2^50). p rounded gives r with
// d = p - r exact. A half-way point is a multiple of ulp(p), so p + e lies
// on the side of it that p lies on, unless p is that point itself: only
// when d is one half does e (a fused multiply-add) decide, as p then lies
// on a tie that the exact value need not. False for other rounding modes
// and for |v| of 1e11 and more.
inline bool scaled_to_nearest(double v, int precision, uint64_t* units) {
  static const double kScales[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
  const double a = std::fabs(v);
  if (!(a < 1e11) || !rounding_to_nearest()) return false;
  const double p = a * kScales[precision];
  const double shift = 4503599627370496.0;  // 2^52: adding it and taking it away rounds to a whole number
  double r = (p + shift) - shift;
  const double d = p - r;
  if (std::fabs(d) == 0.5) r = break_tie(a, kScales[precision], p, d, r);
  *units = static_cast<uint64_t>(r);
  return true;
}

// Two decimal digits for each number below 100.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The text of "%<width>.<precision>f" (precision up to 4, width up to 24)
// for the value whose magnitude times 10^precision rounds to `units`
// (below 10^18): the padding blanks, the sign, the whole digits, the point
// and the places. It is written backward from the end of a run of blanks,
// so that the padding is in place and no count of digits is needed, then
// copied in one piece of 24 bytes (the bytes after the text are blanks).
// The count of bytes of the text.
inline size_t write_fixed_units(char* out, uint64_t units, bool negative, int precision, size_t width) {
  static constexpr char kRun[] = "                                                ";  // 48 blanks
  static const uint64_t kDivisors[] = {1, 10, 100, 1000, 10000};
  char text[48];
  std::memcpy(text, kRun, sizeof text);
  char* const end = text + 24;
  char* p = end;
  uint64_t whole = units;
  if (precision == 4) {
    // Four places, the usual case, with a constant divisor.
    whole = units / 10000;
    const unsigned fraction = static_cast<unsigned>(units - whole * 10000);
    p -= 4;
    std::memcpy(p, kDigitPairs + 2 * (fraction / 100), 2);
    std::memcpy(p + 2, kDigitPairs + 2 * (fraction % 100), 2);
    *--p = '.';
  } else if (precision > 0) {
    whole = units / kDivisors[precision];
    unsigned fraction = static_cast<unsigned>(units % kDivisors[precision]);
    for (int i = 0; i < precision; ++i) {
      *--p = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    *--p = '.';
  }
  while (whole >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (whole % 100), 2);
    whole /= 100;
  }
  if (whole >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * whole, 2);
  } else {
    *--p = static_cast<char>('0' + whole);
  }
  if (negative) *--p = '-';
  size_t size = static_cast<size_t>(end - p);
  if (size < width) size = width;
  std::memcpy(out, end - size, 24);
  return size;
}

// "%.<precision>f" for precisions up to 4: v times 10^precision is exact
// in a long double of 64 bits of mantissa (53 bits times at most 14), so
// rounding it to a whole number in the current rounding mode gives the
// digits printf gives. False when the type or the value does not allow it.
bool fixed_by_scaling(double v, int precision, char* body, size_t* size) {
  static const long double kScales[] = {1.0L, 10.0L, 100.0L, 1000.0L, 10000.0L};
  if (std::numeric_limits<long double>::digits < 64 || precision < 0 || precision > 4 || !(std::fabs(v) < 1e14))
    return false;
  // Adding and taking away 2^63 leaves the whole number that the current
  // rounding mode gives for the scaled value (below 2^63, with 64 bits).
  uint64_t units = 0;
  if (!scaled_to_nearest(v, precision, &units)) {
    const long double scaled = std::fabs(static_cast<long double>(v) * kScales[precision]);
    const long double shift = 9223372036854775808.0L;
    const long double rounded = (scaled + shift) - shift;
    units = static_cast<uint64_t>(rounded);
  }
  *size = write_fixed_units(body, units, std::signbit(v), precision, 0);
  return true;
}

void append_double(std::string& out, const spec& s, const char* begin, const char* end, double v) {
  // Long fixed forms of huge values and special values take the slow way.
  if (s.other_flag || !std::isfinite(v) || (s.conversion == 'f' && std::fabs(v) >= 1e300) || s.precision > 60) {
    append_by_snprintf(out, begin, end, v);
    return;
  }
  char body[400];
  const int precision = s.precision < 0 ? 6 : s.precision;
  std::to_chars_result r{};
  if (s.conversion == 'f' || s.conversion == 'F') {
    size_t size = 0;
    if (fixed_by_scaling(v, precision, body, &size)) {
      append_padded(out, s, body, size, true);
      return;
    }
    r = std::to_chars(body, body + sizeof body, v, std::chars_format::fixed, precision);
  } else {
    size_t size = 0;
    if (general_from_shortest(v, precision == 0 ? 1 : precision, body, &size)) {
      append_padded(out, s, body, size, true);
      return;
    }
    if (!rounding_to_nearest()) {
      append_by_snprintf(out, begin, end, v);
      return;
    }
    r = std::to_chars(body, body + sizeof body, v, std::chars_format::general, precision == 0 ? 1 : precision);
  }
  if (r.ec != std::errc()) {
    append_by_snprintf(out, begin, end, v);
    return;
  }
  append_padded(out, s, body, static_cast<size_t>(r.ptr - body), true);
}

}  // namespace

void append_general(std::string& out, double v, int precision) {
  char body[48];
  size_t size = 0;
  if (std::isfinite(v) && general_from_shortest(v, precision, body, &size)) {
    out.append(body, size);
    return;
  }
  spec s;
  s.conversion = 'g';
  s.precision = precision;
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%%.%dg", precision);
  append_double(out, s, fmt, fmt + std::strlen(fmt), v);
}

namespace {

// write_general for the values that are no decimal of four places.
__attribute__((noinline)) size_t write_other_general(char* out, double v, int precision) {
  size_t size = 0;
  if (std::isfinite(v) && precision <= 17 && general_from_shortest(v, precision, out, &size)) return size;
  std::string text;
  append_general(text, v, precision);
  const size_t n = text.size() < 40 ? text.size() : 40;
  std::memcpy(out, text.data(), n);
  return n;
}

}  // namespace

size_t write_general(char* out, double v, int precision) {
  size_t size = 0;
  if (precision >= 9 && precision <= 15 && four_places(v, out, &size)) return size;
  return write_other_general(out, v, precision);
}

namespace {

// write_fixed but for the usual "%8.4lf" of a value that the quick rounding
// takes.
[[gnu::noinline]] size_t write_fixed_other(char* out, double v, int width, int precision) {
  uint64_t units = 0;
  if (precision >= 0 && precision <= 4 && width >= 0 && width <= 24 && scaled_to_nearest(v, precision, &units))
    return write_fixed_units(out, units, std::signbit(v), precision, static_cast<size_t>(width));
  char body[48];
  size_t size = 0;
  if (width > 24 || width < 0 || !std::isfinite(v) || !fixed_by_scaling(v, precision, body, &size)) {
    std::string text;
    append_fixed(text, v, width, precision);
    const size_t n = text.size() < 64 ? text.size() : 64;
    std::memcpy(out, text.data(), n);
    return n;
  }
  const size_t w = static_cast<size_t>(width);
  const size_t pad = size < w ? w - size : 0;
  std::memset(out, ' ', pad);
  std::memcpy(out + pad, body, size);
  return pad + size;
}

}  // namespace

size_t write_fixed(char* out, double v, int width, int precision) {
  uint64_t units = 0;
  if (precision == 4 && width == 8 && scaled_to_nearest(v, 4, &units)) {
    // The usual one. Below 100 (10 when negative) the text fills the eight
    // places exactly: the point is the fourth byte, and it is written in
    // place.
    const bool negative = std::signbit(v);
    if (units < (negative ? 100000u : 1000000u)) {
      const unsigned whole = static_cast<unsigned>(units / 10000);
      const unsigned fraction = static_cast<unsigned>(units % 10000);
      std::memcpy(out, "        ", 8);
      std::memcpy(out + 4, kDigitPairs + 2 * (fraction / 100), 2);
      std::memcpy(out + 6, kDigitPairs + 2 * (fraction % 100), 2);
      out[3] = '.';
      if (whole >= 10) {
        std::memcpy(out + 1, kDigitPairs + 2 * whole, 2);
      } else {
        out[2] = static_cast<char>('0' + whole);
        if (negative) out[1] = '-';
      }
      return 8;
    }
    return write_fixed_units(out, units, negative, 4, 8);
  }
  return write_fixed_other(out, v, width, precision);
}

void append_fixed(std::string& out, double v, int width, int precision) {
  spec s;
  s.conversion = 'f';
  s.width = width;
  s.precision = precision;
  char body[48];
  size_t size = 0;
  if (std::isfinite(v) && fixed_by_scaling(v, precision, body, &size)) {
    append_padded(out, s, body, size, true);
    return;
  }
  char fmt[24];
  std::snprintf(fmt, sizeof fmt, "%%%d.%df", width, precision);
  append_double(out, s, fmt, fmt + std::strlen(fmt), v);
}

void append_format(std::string& out, const char* format, va_list incoming) {
  va_list args;
  va_copy(args, incoming);
  const char* p = format;
  while (*p) {
    const char* percent = std::strchr(p, '%');
    if (!percent) {
      out.append(p);
      break;
    }
    out.append(p, static_cast<size_t>(percent - p));
    const char* begin = percent;
    const char* q = percent + 1;
    if (*q == '%') {
      out += '%';
      p = q + 1;
      continue;
    }
    spec s;
    for (;; ++q) {
      if (*q == '-') s.left = true;
      else if (*q == '0') s.zero = true;
      else if (*q == '+' || *q == ' ' || *q == '#') s.other_flag = true;
      else break;
    }
    bool star = false;
    if (*q == '*') {
      star = true;
      ++q;
    }
    while (*q >= '0' && *q <= '9') s.width = s.width * 10 + (*q++ - '0');
    if (*q == '.') {
      ++q;
      if (*q == '*') {
        star = true;
        ++q;
      }
      s.precision = 0;
      while (*q >= '0' && *q <= '9') s.precision = s.precision * 10 + (*q++ - '0');
    }
    s.length_at = q;
    if (*q == 'l') {
      s.length = 1;
      if (*++q == 'l') {
        s.length = 2;
        ++q;
      }
    } else if (*q == 'z') {
      s.length = 3;
      ++q;
    } else if (*q == 'h') {
      s.length = -1;
      if (*++q == 'h') {
        s.length = -2;
        ++q;
      }
    }
    s.conversion = *q;
    if (!*q || star) {
      // A format this writer never uses: the rest goes to vsnprintf whole.
      va_list rest;
      va_copy(rest, args);
      char small[512];
      const int needed = std::vsnprintf(small, sizeof small, begin, rest);
      va_end(rest);
      if (needed > 0 && static_cast<size_t>(needed) < sizeof small) {
        out.append(small, static_cast<size_t>(needed));
      } else if (needed > 0) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(needed) + 1);
        va_copy(rest, args);
        std::vsnprintf(&out[at], static_cast<size_t>(needed) + 1, begin, rest);
        va_end(rest);
        out.resize(at + static_cast<size_t>(needed));
      }
      break;
    }
    const char* end = q + 1;
    switch (s.conversion) {
      case 'd': case 'i': case 'u': case 'x': case 'X':
        append_integer(out, s, begin, args);
        break;
      case 'f': case 'F': case 'g': case 'G': case 'e': case 'E': case 'a': case 'A': {
        const double v = va_arg(args, double);
        if (s.conversion == 'f' || s.conversion == 'g')
          append_double(out, s, begin, end, v);
        else
          append_by_snprintf(out, begin, end, v);
        break;
      }
      case 's': {
        const char* text = va_arg(args, const char*);
        if (!text || s.other_flag) {
          append_by_snprintf(out, begin, end, text);
          break;
        }
        size_t size = s.precision >= 0 ? strnlen(text, static_cast<size_t>(s.precision)) : std::strlen(text);
        append_padded(out, s, text, size, false);
        break;
      }
      case 'c': {
        const char c = static_cast<char>(va_arg(args, int));
        append_padded(out, s, &c, 1, false);
        break;
      }
      case 'p':
        append_by_snprintf(out, begin, end, va_arg(args, void*));
        break;
      default:
        // An unknown conversion is copied as printf would: unchanged.
        out.append(begin, static_cast<size_t>(end - begin));
        break;
    }
    p = end;
  }
  va_end(args);
}

void append_formatf(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  append_format(out, format, args);
  va_end(args);
}
