/*
 * Pins down the COM basics that the platform layer provides: counted texts, UTF-8 to UTF-16
 * conversion, variant ownership, dates as day counts and GUID text. The conversion and date tests
 * run tables of inputs with their expected results, while the text and variant tests follow a
 * value from its allocation through copies to its release. Ownership shows in two ways: a counted
 * object reports its references and its end through a counter the test holds, and texts rely on a
 * memory checker to notice a missed or double free.
 */
#include "platform/com.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A counted object that records its last reference count.
class Counted final : public IUnknown {
 public:
  // The object is born with one reference, which belongs to whoever called new. The counter behind
  // `alive` has to outlive the object, because the last Release still writes to it.
  explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    *object = iid == IID_IUnknown ? this : nullptr;
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    // The count goes into a local because refs_ no longer exists once `delete this` has run.
    const uint32_t left = --refs_;
    if (left == 0) {
      --*alive_;
      delete this;
    }
    return left;
  }
  uint32_t refs() const { return refs_; }

 private:
  // Private, so that only Release can end the object; one on the stack or an outside delete does
  // not compile.
  ~Counted() = default;
  int* alive_;
  uint32_t refs_ = 1;
};

TEST(Bstr, KeepsItsByteLengthBeforeTheTextAndAZeroAfterIt) {
  const OLECHAR text[] = {u'a', 0, u'b', u'c'};
  BSTR s = SysAllocStringLen(text, 4);  // an embedded 0 stays part of the text
  ASSERT_NE(s, nullptr);
  uint32_t prefix;
  // The four bytes before the text hold its length in bytes without the final zero: 4 units of 2
  // bytes give 8.
  std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
  EXPECT_EQ(prefix, 8u);
  EXPECT_EQ(SysStringLen(s), 4u);
  EXPECT_EQ(SysStringByteLen(s), 8u);
  EXPECT_EQ(s[4], 0);
  // The explicit length 4 matters: built from the bare literal, the expected string would end at
  // the embedded zero and be just "a".
  EXPECT_EQ(platform::BstrToNarrow(s), std::string("a\0bc", 4));
  SysFreeString(s);

  BSTR copy = SysAllocString(u"h\u00e9llo");
  EXPECT_EQ(SysStringLen(copy), 5u);
  EXPECT_EQ(platform::BstrToNarrow(copy), "h\xc3\xa9llo");
  SysFreeString(copy);

  // Null is the empty text everywhere.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(platform::BstrToNarrow(nullptr), "");
  SysFreeString(nullptr);
  // Unlike null, an empty text is a real allocation of length 0 and has to be freed.
  BSTR empty = platform::AllocBstr("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
}

TEST(TextConversion, UsesUtf8AndMarksWhatCannotBeConverted) {
  struct Case {
    std::string narrow;
    std::u16string wide;
  };
  // Lengths differ between the two forms: the euro sign is 3 bytes but one unit, and U+1F600 is 4
  // bytes but two units.
  const Case both_ways[] = {
      {"plain", u"plain"},
      {"caf\xc3\xa9", u"caf\u00e9"},
      {"\xe2\x82\xac 5", u"\u20ac 5"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},  // a surrogate pair
      {"", u""},
  };
  for (const Case& c : both_ways) {
    EXPECT_EQ(platform::NarrowToWide(c.narrow), c.wide) << c.narrow;
    EXPECT_EQ(platform::WideToNarrow(c.wide), c.narrow) << c.narrow;
  }
  // These go one way only, since a '?' cannot lead back to the bytes it replaced. A broken
  // sequence gives one mark as a whole, not one per byte: e2 82 before "x" becomes "?x".
  const Case to_wide[] = {
      {"a\xff" "b", u"a?b"},           // no lead byte
      {"a\xc3", u"a?"},                 // cut off at the end
      {"\xe2\x82" "x", u"?x"},          // cut off before another character
      {"\xc0\xaf", u"?"},               // overlong
      {"\xed\xa0\x80", u"?"},           // an encoded surrogate
  };
  for (const Case& c : to_wide) EXPECT_EQ(platform::NarrowToWide(c.narrow), c.wide) << c.narrow;
  const std::u16string lone_high = {u'x', static_cast<char16_t>(0xD800), u'y'};
  const std::u16string lone_low = {static_cast<char16_t>(0xDC00)};
  EXPECT_EQ(platform::WideToNarrow(lone_high), "x?y");
  EXPECT_EQ(platform::WideToNarrow(lone_low), "?");
  EXPECT_EQ(platform::WideToNarrow(static_cast<const OLECHAR*>(nullptr)), "");
}

TEST(Variant, ClearFreesTextsAndReleasesObjectsButNotReferences) {
  int alive = 0;
  auto* object = new Counted(&alive);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = VT_UNKNOWN;
  // The variant takes over the reference from new without an AddRef, so the count stays 1 until
  // VariantCopy makes it 2.
  v.punkVal = object;

  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
  EXPECT_EQ(object->refs(), 2u);
  EXPECT_EQ(VariantClear(&copy), S_OK);
  EXPECT_EQ(copy.vt, VT_EMPTY);
  EXPECT_EQ(object->refs(), 1u);

  // A by-reference value owns nothing.
  VARIANT by_ref;
  VariantInit(&by_ref);
  by_ref.vt = VT_UNKNOWN | VT_BYREF;
  by_ref.byref = object;
  VariantClear(&by_ref);
  EXPECT_EQ(object->refs(), 1u);

  // This gives up the last reference: the object deletes itself, `alive` falls from 1 to 0, and
  // `object` must not be used after it.
  VariantClear(&v);
  EXPECT_EQ(alive, 0);

  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = platform::AllocBstr("abc");
  VARIANT text_copy;
  VariantInit(&text_copy);
  ASSERT_EQ(VariantCopy(&text_copy, &text), S_OK);
  // The copy needs a text of its own; with a shared pointer the two clears below would free the
  // same memory twice.
  EXPECT_NE(text_copy.bstrVal, text.bstrVal);
  EXPECT_EQ(platform::BstrToNarrow(text_copy.bstrVal), "abc");
  VariantClear(&text);  // both are freed (checked by the sanitizers)
  VariantClear(&text_copy);
}

TEST(VariantTypes, HaveTheirWindowsValues) {
  EXPECT_EQ(VT_I2, 2);
  EXPECT_EQ(VT_I4, 3);
  EXPECT_EQ(VT_R4, 4);
  EXPECT_EQ(VT_R8, 5);
  EXPECT_EQ(VT_DATE, 7);
  EXPECT_EQ(VT_BSTR, 8);
  EXPECT_EQ(VT_BOOL, 11);
  EXPECT_EQ(VT_UNKNOWN, 13);
  EXPECT_EQ(VT_UI4, 19);
  // The array and by-reference values are flags to be combined with a type: VT_UNKNOWN | VT_BYREF
  // is 0x400D.
  EXPECT_EQ(VT_ARRAY, 0x2000);
  EXPECT_EQ(VT_BYREF, 0x4000);
  // The cast is needed because the top bit is set, which makes the code negative as a signed
  // 32-bit number.
  EXPECT_EQ(E_FAIL, static_cast<HRESULT>(0x80004005u));
  EXPECT_EQ(E_NOINTERFACE, static_cast<HRESULT>(0x80004002u));
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(Date, GivesCalendarPartsOrRefusesWhatIsNoTime) {
  struct Case {
    double date;
    int year, month, day, hour, minute, second, day_of_week;
  };
  // Day 0 is 1899-12-30, a Saturday, and weekdays count from Sunday as 0. In the second case
  // 14:07:09 is 50829 seconds, added as a fraction of 86400. For 2.9999999 the fraction is
  // 86399.99 seconds, which rounds to a full day and so gives day 3, 1900-01-02.
  const Case cases[] = {
      {0.0, 1899, 12, 30, 0, 0, 0, 6},
      {38051.0 + (14 * 3600 + 7 * 60 + 9) / 86400.0, 2004, 3, 5, 14, 7, 9, 5},
      {-1.25, 1899, 12, 29, 6, 0, 0, 5},         // the fraction counts forward also before 1899-12-30
      {2.9999999, 1900, 1, 2, 0, 0, 0, 2},       // rounded to the second, into the next day
      {60.0, 1900, 2, 28, 0, 0, 0, 3},
      {61.0, 1900, 3, 1, 0, 0, 0, 4},            // 1900 is no leap year
      {2958465.0 + 86399.0 / 86400.0, 9999, 12, 31, 23, 59, 59, 5},
      {-657434.0, 100, 1, 1, 0, 0, 0, 5},
  };
  for (const Case& c : cases) {
    platform::DateTimeParts p;
    ASSERT_TRUE(platform::DateToParts(c.date, &p)) << c.date;
    EXPECT_EQ(p.year, c.year) << c.date;
    EXPECT_EQ(p.month, c.month) << c.date;
    EXPECT_EQ(p.day, c.day) << c.date;
    EXPECT_EQ(p.hour, c.hour) << c.date;
    EXPECT_EQ(p.minute, c.minute) << c.date;
    EXPECT_EQ(p.second, c.second) << c.date;
    EXPECT_EQ(p.day_of_week, c.day_of_week) << c.date;
  }
  platform::DateTimeParts p;
  // The first two lie one day beyond the last and the first day accepted above. NaN needs its own
  // case because it compares false with both limits, so a test for "too small or too large" alone
  // would let it pass.
  for (double bad : {2958466.0, -657435.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(platform::DateToParts(bad, &p)) << bad;
  }
}

TEST(Date, PartsGoBackToTheSameDate) {
  // The negative dates check that the fraction is added forward in both directions: -1.25 has to
  // come back as itself, not as -1 + 0.25 = -0.75.
  const double dates[] = {0.0, 38051.5884375, -1.25, -700.75, 2958465.5};
  for (double d : dates) {
    platform::DateTimeParts p;
    ASSERT_TRUE(platform::DateToParts(d, &p));
    double back = 0;
    ASSERT_TRUE(platform::PartsToDate(p, &back));
    // Parts hold whole seconds, so a date may move by up to half a second.
    EXPECT_NEAR(back, d, 0.5 / 86400.0) << d;
  }
  platform::DateTimeParts bad;
  bad.year = 2001, bad.month = 2, bad.day = 29;  // no leap year
  double out = 0;
  EXPECT_FALSE(platform::PartsToDate(bad, &out));
  bad.year = 2004;
  EXPECT_TRUE(platform::PartsToDate(bad, &out));
  // The date has just been accepted with 2004 as its year, so this refusal can only come from the
  // hour.
  bad.hour = 24;
  EXPECT_FALSE(platform::PartsToDate(bad, &out));
}

TEST(Guid, ComparesAndReadsItsText) {
  const GUID a = {0xD9B338BF, 0x6B14, 0x4813, {0xAB, 0x17, 0xDA, 0x7E, 0x7C, 0x64, 0xCA, 0xB5}};
  GUID b = a;
  EXPECT_TRUE(a == b);
  // Changes only the lowest bit of the last byte, 0xB5 to 0xB4, so a comparison that stops early
  // would miss it.
  b.Data4[7] ^= 1;
  EXPECT_TRUE(a != b);
  EXPECT_EQ(platform::GuidToString(a), "{D9B338BF-6B14-4813-AB17-DA7E7C64CAB5}");
  GUID read;
  // Lower case and missing braces are both accepted when reading, though writing gives upper case
  // in braces.
  ASSERT_TRUE(platform::GuidFromString("d9b338bf-6b14-4813-ab17-da7e7c64cab5", &read));
  EXPECT_TRUE(read == a);
  // Each is a near miss: nothing at all, one digit short, a '+' in place of a dash, and two
  // characters that are not hex digits.
  for (const char* bad : {"", "{D9B338BF-6B14-4813-AB17-DA7E7C64CAB}", "{D9B338BF+6B14-4813-AB17-DA7E7C64CAB5}",
                          "{D9B338BF-6B14-4813-AB17-DA7E7C64CAXX}"}) {
    EXPECT_FALSE(platform::GuidFromString(bad, &read)) << bad;
  }
}

}  // namespace
