// The fast formatter against the C library's snprintf, byte for byte, over
// edge values and many random ones, for every format the writers use.
#include "tessel/text_format.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// The format attribute has the compiler check each call's arguments against its format text, which
// a plain variadic function would not get.
std::string fast(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fast(const char* format, ...) {
  std::string out = "<";  // appends to what is there
  va_list args;
  va_start(args, format);
  append_format(out, format, args);
  va_end(args);
  return out;
}

std::string slow(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string slow(const char* format, ...) {
  // vsnprintf cuts its text at 2047 characters. The longest one asked for here, six conversions of
  // -DBL_MAX, stays below that, as "%.2f" of it takes 313. The 3000-character case can't use this
  // helper and spells out its expected text.
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return std::string("<") + text;
}

// A fixed list of edge values, then 5000 rounds that add seven random values each. The seed is
// constant, so a failing value comes back on the next run.
std::vector<double> test_doubles() {
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 2.5, -2.5, 0.00005, 0.00015, 9.99995, -9.99995,
                                99999.99995, 123456789.5, 1e15, 1e16, 1e17, 1e21, 1e22, 1e-5, 1e-4, 0.1, 0.2, 0.3,
                                1.0 / 3, 2.0 / 3, 1e300, -1e300, 1e308, DBL_MAX, -DBL_MAX, DBL_MIN, 5e-324,
                                1e-320, 16777215.0, 0.374978726, 4294967295.0, 9.0071992547409920e15,
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::nan(""), -std::nan(""), 0.03125, -0.03125, 0.09375, 1.00005, 2.5e-5,
                                -2.5e-5, 7.5e-5, 0.00015625, 99999999999999.9, 123456.78125, 0.0001,
                                -0.0001, 12345.6789, 123456.7891, 99999999.9999, 999999999.5, 0.1001, 1e9,
                                // Fixed forms: the limits of the quick rounding, carries into a longer
                                // whole part, values that round to -0.0000, subnormals, exact ties.
                                99999999999.99995, 1e11, std::nextafter(1e11, 0.0), std::nextafter(1e11, 1e12),
                                -99999999999.99997, 1e14, std::nextafter(1e14, 0.0), -99999999999999.98, 9999.99995,
                                999.99996, -9999.99996, 99999999.99995, -0.00004, -0.00005, -0.000049999, -4e-5,
                                1e-310, -1e-310, -5e-324, 2.03125, -2.03125, 0.40625, 10.09375, 1234567.96875,
                                // Where "%8.4lf" just fills its eight places, and just does not.
                                99.99995, 99.999949, -99.99995, 99.9999, 100.0, 10.0, -10.0, -9.99996, 9.99996};
  std::mt19937_64 random(20261218);
  for (int k = 0; k < 5000; ++k) {
    uint64_t bits = random();
    double any;
    // Copying the bytes makes a double of any bit pattern without breaking the aliasing rules, as
    // a pointer cast would.
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);  // every exponent, NaNs among them
    // The remainder becomes an int before 12 is taken off, so the exponent runs from -12 to 11
    // instead of wrapping round as an unsigned number.
    const double scale = std::pow(10.0, static_cast<int>(random() % 24) - 12);
    // Steps of 0.0001 between -100 and 100, then moved by the power of ten.
    values.push_back((static_cast<double>(random() % 2000001) - 1000000.0) / 10000.0 * scale);
    // Decimals of four places from -10 to 9.9999, which "%8.4lf" has to give back unchanged.
    values.push_back(static_cast<double>(static_cast<int64_t>(random() % 200000) - 100000) / 10000.0);
    // Five-place decimals pushed up by just under half a unit of the fourth place. 0.1 becomes
    // 0.100049999, which must still round down to 0.1000.
    values.push_back(static_cast<double>(static_cast<int64_t>(random() % 2000000) - 1000000) / 100000.0 + 0.000049999);
    // Exact ties at the fifth place, and at larger magnitudes up to both
    // limits of the fixed forms' quick rounding.
    values.push_back((static_cast<double>(random() % 2000001) - 1000000.0) / 32.0);
    // The bound is 2^42 / 32 = 2^37, about 1.37e11, so the values fall on both sides of 1e11. An
    // odd count of 32nds is an exact tie at four places: 1/32 is 0.03125, which rounds to the even
    // 0.0312.
    values.push_back(static_cast<double>(random() % (uint64_t{1} << 42)) / 32.0);
    // The same ties on the negative side, down to about -7.04e13 (2^51 / 32 = 2^46), which stays
    // within the 1e14 that write_fixed takes.
    values.push_back(-static_cast<double>(random() % (uint64_t{1} << 51)) / 32.0);
  }
  return values;
}

TEST(TextFormat, NumbersAreTheBytesOfSnprintf) {
  // The texts are compared, not the numbers, so NaNs can be checked and -0.0 must keep its sign.
  // ASSERT_EQ ends the test at the first difference, and `<< v` names the value.
  for (double v : test_doubles()) {
    ASSERT_EQ(fast("%.9g", v), slow("%.9g", v)) << v;
    ASSERT_EQ(fast("%0.9g", v), slow("%0.9g", v)) << v;
    ASSERT_EQ(fast("%8.4lf", v), slow("%8.4lf", v)) << v;
    ASSERT_EQ(fast("%.1f %.3f %5.0f", v, v, v), slow("%.1f %.3f %5.0f", v, v, v)) << v;
    ASSERT_EQ(fast("%g", v), slow("%g", v)) << v;
    ASSERT_EQ(fast("%lf", v), slow("%lf", v)) << v;
    // Several conversions in one format also check that each takes its own argument and that the
    // text between them is kept.
    ASSERT_EQ(fast("%-8.4lf|%.2f|%08.3f|%.0f|%.0g|%10g", v, v, v, v, v, v),
              slow("%-8.4lf|%.2f|%08.3f|%.0f|%.0g|%10g", v, v, v, v, v, v))
        << v;
    ASSERT_EQ(fast("%e %+g % f %#g", v, v, v, v), slow("%e %+g % f %#g", v, v, v, v)) << v;
    ASSERT_EQ(fast("%.15g %.16g %.17g %.3g", v, v, v, v), slow("%.15g %.16g %.17g %.3g", v, v, v, v)) << v;
    std::string general = "<";
    append_general(general, v, 9);
    ASSERT_EQ(general, slow("%.9g", v)) << v;
    std::string fixed = "<";
    append_fixed(fixed, v, 8, 4);
    ASSERT_EQ(fixed, slow("%8.4lf", v)) << v;
    // The comparison is false for NaN and the infinities as well, so they never reach write_fixed.
    // Below the limit the longest text has 20 characters: a sign, 14 digits, the point and four
    // places.
    if (std::fabs(v) < 1e14) {
      char text[64];
      ASSERT_EQ("<" + std::string(text, write_fixed(text, v, 8, 4)), slow("%8.4lf", v)) << v;
    }
    // Exactly the room that write_general asks for. The text's length comes from the returned
    // count, so no terminating zero is needed.
    char general_text[40];
    ASSERT_EQ("<" + std::string(general_text, write_general(general_text, v, 9)), slow("%.9g", v)) << v;
  }
  std::mt19937_64 random(7);
  std::vector<int64_t> integers = {0, 1, -1, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN, 0xff8000, 255};
  for (int k = 0; k < 20000; ++k) integers.push_back(static_cast<int64_t>(random()));
  for (int64_t n : integers) {
    // The narrowing keeps the low 32 bits, so the 64-bit extremes turn into other edge values:
    // INT64_MAX gives -1 here and 4294967295 as unsigned, INT64_MIN gives 0.
    const int i = static_cast<int>(n);
    const long l = static_cast<long>(n);
    const unsigned u = static_cast<unsigned>(n);
    // The '#' stands before the percent sign and is plain text, not the flag: 255 gives "#0000ff"
    // for "#%06x".
    ASSERT_EQ(fast("%d %i %u %x %X #%06x #%x 0x%x", i, i, u, u, u, u, u, u),
              slow("%d %i %u %x %X #%06x #%x 0x%x", i, i, u, u, u, u, u, u))
        << n;
    // Width, zero flag and precision treat the sign differently: -1 is "-0001" with "%05d" but
    // "-001" with "%.3d".
    ASSERT_EQ(fast("%ld %lld %lu %zu %5d|%-5d|%05d|%.3d|%+d", l, static_cast<long long>(n), static_cast<unsigned long>(l),
                   static_cast<size_t>(n), i, i, i, i, i),
              slow("%ld %lld %lu %zu %5d|%-5d|%05d|%.3d|%+d", l, static_cast<long long>(n), static_cast<unsigned long>(l),
                   static_cast<size_t>(n), i, i, i, i, i))
        << n;
    // Both arguments travel as int, and the length modifiers narrow them again: -1 prints as "-1
    // 255".
    ASSERT_EQ(fast("%hd %hhu", static_cast<short>(n), static_cast<unsigned char>(n)),
              slow("%hd %hhu", static_cast<short>(n), static_cast<unsigned char>(n)))
        << n;
  }
}

TEST(TextFormat, TextsPercentsAndOddFormats) {
  const std::string long_text(3000, 'x');
  struct Case {
    std::string got, want;
  };
  // "%*d" and "%.*f" take their width and precision from the arguments, so 6, 42, 2, 1.5 must be
  // used up in that order and give "    42|1.50".
  const Case cases[] = {
      {fast("%s", "a b"), slow("%s", "a b")},
      {fast("%5s|%-5s|%.2s|%c", "ab", "ab", "abc", 'z'), slow("%5s|%-5s|%.2s|%c", "ab", "ab", "abc", 'z')},
      {fast("100%% %s", ""), slow("100%% %s", "")},
      {fast("\n## %s\n", "x"), slow("\n## %s\n", "x")},
      {fast("%*d|%.*f", 6, 42, 2, 1.5), slow("%*d|%.*f", 6, 42, 2, 1.5)},
      {fast("%s", long_text.c_str()), "<" + long_text},
      {fast("plain"), slow("plain")},
  };
  // EXPECT_EQ goes on after a difference, so one run shows every case that fails.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The general form's quick way for decimals of up to four places: the
// decimals themselves, their neighbouring doubles (which it must leave to
// the exact way), and the limits of nine significant digits.
TEST(TextFormat, FourPlaceDecimalsAndTheirNeighboursInGeneralForm) {
  // Around nine digits the form itself changes: with "%.9g" and rounding to nearest, 999999999.0
  // stays "999999999", while 999999999.9999 rounds up to "1e+09".
  std::vector<double> values = {0.0001,       -0.0001,     0.00005,     0.00004999,  0.4167,      -0.0005,
                                99999.9999,   100000.0001, 999999999.0, 999999999.0001, 999999999.9999,
                                1e9 - 0.5,    12345678.9,  1234567.89,  4503.5999,   0.1,         0.3};
  std::mt19937_64 random(4);
  for (int k = 0; k < 20000; ++k) {
    const int64_t units = static_cast<int64_t>(random() % 20000000001ull) - 10000000000;
    // Even rounds give four-place decimals up to a million. Odd rounds divide by 1000 to 10000 in
    // steps of 1000, and a divisor such as 3000 also brings in values with no short decimal form.
    const double scale = k % 2 == 0 ? 10000.0 : 1000.0 * static_cast<double>(1 + random() % 10);
    values.push_back(static_cast<double>(units) / scale);
  }
  // Taken before the loop, because the loop lengthens the vector and would never reach a bound
  // read from values.size().
  const size_t decimals = values.size();
  for (size_t k = 0; k < decimals; ++k) {
    // One step up and one step down from each value. The step above 0.3 prints as "0.3" with
    // "%.15g" to nearest, but as "0.300000000000001" when rounding upward.
    values.push_back(std::nextafter(values[k], 1e300));
    values.push_back(std::nextafter(values[k], -1e300));
  }
  // In every rounding mode: the C library rounds its digits in the mode.
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    for (double v : values) {
      char text[40];
      for (int precision : {9, 12, 15}) {
        char format[16];
        // "%%" leaves one percent sign, so precision 9 builds "%.9g".
        std::snprintf(format, sizeof format, "%%.%dg", precision);
        char want[64];
        std::snprintf(want, sizeof want, format, v);
        const std::string got(text, write_general(text, v, precision));
        // A failing ASSERT_EQ returns from the test at once and would skip the reset at the end,
        // leaving the changed rounding mode to the tests that run after it.
        if (got != want) std::fesetround(FE_TONEAREST);
        ASSERT_EQ(got, want) << v << " " << precision << " mode " << mode;
      }
    }
  }
  // The last round leaves FE_TOWARDZERO set, and the mode belongs to the thread, not to this test.
  std::fesetround(FE_TONEAREST);
}

}  // namespace
