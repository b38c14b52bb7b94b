// The model file's JSON document against nlohmann, the strict parser whose
// rules and messages it keeps: the same texts accepted and refused, the
// same values, the same error text and place.
#include "standins/skp_reader/json_document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>

namespace skp_standin {
namespace {

using nlohmann::json;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether the document's value is nlohmann's (an object's keys once each,
// the last of a key given twice counting, as in nlohmann's DOM).
bool Same(JsonValue mine, const json& ref, std::string* why) {
  using T = JsonValue::Type;
  auto fail = [&](const std::string& what) {
    *why = what + " at " + ref.dump().substr(0, 60);
    return false;
  };
  switch (ref.type()) {
    case json::value_t::null: return mine.is_null() || fail("not null");
    case json::value_t::boolean: return (mine.is_boolean() && mine.Flag() == ref.get<bool>()) || fail("flag");
    case json::value_t::number_integer:
      return (mine.type() == T::kInteger && mine.Integer() == ref.get<int64_t>()) || fail("integer");
    case json::value_t::number_unsigned: {
      // Signed where a 64-bit signed integer holds it.
      const uint64_t v = ref.get<uint64_t>();
      if (v <= static_cast<uint64_t>(INT64_MAX))
        return (mine.type() == T::kInteger && mine.Integer() == static_cast<int64_t>(v)) || fail("integer");
      return (mine.type() == T::kUnsigned && mine.Unsigned() == v) || fail("unsigned");
    }
    case json::value_t::number_float:
      return (mine.is_number_float() && SameBits(mine.Number(), ref.get<double>())) || fail("number");
    case json::value_t::string: return (mine.is_string() && mine.Text() == ref.get<std::string>()) || fail("text");
    case json::value_t::array:
      if (!mine.is_array() || mine.size() != ref.size()) return fail("list");
      for (const auto& [i, item] : mine.Items()) {
        if (!Same(item, ref[i], why)) return false;
      }
      return true;
    case json::value_t::object: {
      if (!mine.is_object()) return fail("object");
      std::set<std::string> keys;
      for (const auto& [key, value] : mine.Members()) keys.insert(std::string(key));
      if (keys.size() != ref.size()) return fail("keys");
      for (auto it = ref.begin(); it != ref.end(); ++it) {
        JsonValue member;
        if (!mine.Find(it.key(), &member)) return fail("missing " + it.key());
        if (!Same(member, it.value(), why)) return false;
      }
      return true;
    }
    default: return fail("other");
  }
}

// Whether the text holds an integer that no 64-bit integer holds: one that
// nlohmann reads as a number, and simdjson alone refuses.
bool HasIntegerBeyond64Bits(const std::string& text) {
  struct Scan : nlohmann::json_sax<json> {
    bool found = false;
    bool number_float(double, const std::string& raw) override {
      found = found || raw.find_first_of(".eE") == std::string::npos;
      return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(int64_t) override { return true; }
    bool number_unsigned(uint64_t) override { return true; }
    bool string(std::string&) override { return true; }
    bool binary(json::binary_t&) override { return true; }
    bool start_object(size_t) override { return true; }
    bool key(std::string&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } scan;
  return json::sax_parse(text, &scan) && scan.found;
}

// Parses `text` both ways and checks that they agree; gives whether it is
// JSON.
bool Agrees(const std::string& text) {
  SCOPED_TRACE(::testing::PrintToString(text));
  json ref;
  bool ref_ok = true;
  std::string ref_what;
  size_t ref_byte = 0;
  bool ref_syntax = false;
  try {
    ref = json::parse(text);
  } catch (const json::parse_error& e) {
    ref_ok = false, ref_what = e.what(), ref_byte = e.byte, ref_syntax = true;
  } catch (const json::exception& e) {
    ref_ok = false, ref_what = e.what();
  }
  // simdjson alone takes every text that nlohmann takes, but for integers
  // beyond 64 bits, and no other. It reads the text from a copy (a string
  // without room past its end) or in place.
  const bool fast = ref_ok && !HasIntegerBeyond64Bits(text);
  const std::string tight(text);
  std::string roomy;
  roomy.reserve(text.size() + JsonDocument::kRoomAfterText);
  roomy.assign(text);
  const std::string* const sources[] = {&tight, &roomy};
  for (const std::string* source : sources) {
    SCOPED_TRACE(source == &tight ? "from a copy" : "in place");
    JsonDocument document;
    EXPECT_EQ(document.ParseFastOnly(*source), fast) << "simdjson alone";
    JsonError error;
    const bool ok = document.Parse(*source, &error);
    EXPECT_EQ(ok, ref_ok);
    if (ok && ref_ok) {
      std::string why;
      EXPECT_TRUE(Same(document.root(), ref, &why)) << why;
    } else if (!ok && !ref_ok) {
      EXPECT_EQ(error.what, ref_what);
      EXPECT_EQ(error.syntax, ref_syntax);
      EXPECT_EQ(error.byte, ref_byte);
    }
  }
  return ref_ok;
}

TEST(JsonDocument, AcceptsAndRefusesAsTheStrictParser) {
  struct Case {
    std::string text;
    bool json;
  };
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const Case cases[] = {
      // The document's frame: empty texts, trailing bytes, a NUL that ends it.
      {"", false}, {"   ", false}, {std::string("\0", 1), false}, {std::string("{}\0 junk", 8), true},
      {std::string("12\0 junk", 8), true}, {std::string("[1\0]", 4), false}, {std::string("[\"a\0\"]", 6), false},
      {std::string("\xEF\xBB\xBF [1] \0", 9), true},
      {"{} x", false}, {"{},", false}, {"\r\n\t {} \n", true}, {"\f{}", false}, {"/* c */ {}", false},
      {"1", true}, {"\"top\"", true}, {"null", true}, {deep, true}, {"[[]", false}, {"[]]", false},
      // The byte order mark, only whole and only first.
      {"\xEF\xBB\xBF{}", true}, {"\xEF\xBB{}", false}, {" \xEF\xBB\xBF{}", false}, {"\xEF", false},
      // Lists and objects.
      {"[1,]", false}, {"[,1]", false}, {"{\"a\":1,}", false}, {"{,}", false}, {"{\"a\" 1}", false},
      {"{1:2}", false}, {"{\"a\":1 \"b\":2}", false}, {"{\"a\":1,\"a\":[2]}", true}, {"{\"\":0}", true},
      {"[true,false,null]", true}, {"[tru]", false}, {"[truex]", false}, {"[nul]", false}, {"[NaN]", false},
      {"[Infinity]", false}, {"[-Infinity]", false}, {"{\"a\":}", false}, {"{\"a\"}", false},
      // Numbers: integers signed or not, what no 64-bit integer holds as a
      // double, -0, exponents, and what no double holds.
      {"[0, -0, -0.0, 0.0, 1E2, 1e+2, 1e-2, 1.5e3]", true}, {"[01]", false}, {"[-]", false}, {"[1.]", false},
      {"[.5]", false}, {"[+1]", false}, {"[1e]", false}, {"[1e+]", false}, {"[-01]", false}, {"[0x10]", false},
      {"[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]", true},
      {"[123456789012345678901234567890, -123456789012345678901234567890]", true},
      {"[0.30000000000000004, 2.2250738585072011e-308, 4e-320, 1e-400, -1e-400]", true},
      {"[3.14159265358979323846264338327950288419716939937510582097494459230781640628620899]", true},
      {"[1.7976931348623157e308, 9007199254740993, 9007199254740993.0, 123.456e-5]", true},
      {"[1e400]", false}, {"[-1e400]", false}, {"[1.7976931348623159e308]", false},
      {"[0.000001e314]", true}, {"[1e-99999999999999999999, 0e99999999999999999999, -0e-99999999999999999999]", true},
      {"[1e99999999999999999999]", false}, {"{\"big\": [-18446744073709551616, 1e2, {\"k\": 99999999999999999999}]}", true},
      {"[9007199254740992.0, 9007199254740992e22, 9007199254740992e23, 0.1e-21, 1e22, 1e23, 1e-22, 1e-23]", true},
      {"[12345678901234567890.0, 1234567890123456789e-22, 1234567890123456789.5, 0.00000000000000000000000001]", true},
      {"[9999999999999999999, 10000000000000000000, -9999999999999999999, -0.000e5, 0e999, -0e-999]", true},
      // Texts: escapes, surrogate pairs, control characters, UTF-8.
      {R"(["\"\\\/\b\f\n\r\t"])", true}, {R"(["\u0000", "\u00e9\u20AC"])", true}, {R"(["\ud83d\ude00"])", true},
      {R"(["\ud83d"])", false}, {R"(["\ude00"])", false}, {R"(["\ud83d\u0041"])", false}, {R"(["\ud83dx"])", false},
      {R"(["\uZZZZ"])", false}, {R"(["\u12"])", false}, {R"(["\x"])", false}, {R"(["\'"])", false},
      {"[\"a\tb\"]", false}, {"[\"a\nb\"]", false}, {"[\"\x7f\"]", true}, {"[\"\xc3\xa9\"]", true},
      {"[\"\xc0\x80\"]", false}, {"[\"\xc1\xbf\"]", false}, {"[\"\xed\xa0\x80\"]", false},
      {"[\"\xf4\x90\x80\x80\"]", false}, {"[\"\xf0\x9f\x98\x80\"]", true}, {"[\"\xe2\x82\"]", false},
      {"[\"\xe2\x82\xac\"]", true}, {"[\"\x80\"]", false}, {"[\"\xff\"]", false}, {"[\"abc", false},
      {"[\"a\\u00e9\xc3\xa9\\n\"]", true}, {"{\"k\\u0065y\": 1, \"key\": 2}", true}, {"[\"\\", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Agrees(c.text), c.json) << ::testing::PrintToString(c.text);
  // Nesting costs no stack: far deeper than any recursion would take.
  const std::string deeper = std::string(1000000, '[') + std::string(1000000, ']');
  JsonDocument document;
  JsonError error;
  EXPECT_TRUE(document.Parse(deeper, &error)) << error.what;
  EXPECT_FALSE(document.Parse(deeper + "]", &error));
}

TEST(JsonDocument, ReadsNumbersToTheSameValues) {
  // Random numbers of every shape (a fixed seed): signs, 1 to 25 digits,
  // a point anywhere, exponents small and large.
  std::mt19937 random(7);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  std::string list = "[";
  for (int i = 0; i < 20000; ++i) {
    std::string number = pick(2) ? "-" : "";
    const unsigned digits = 1 + pick(25);
    std::string mantissa;
    for (unsigned d = 0; d < digits; ++d)
      mantissa += static_cast<char>('0' + (d == 0 && digits > 1 ? 1 + pick(9) : pick(10)));
    if (pick(2) && digits > 1) mantissa.insert(1 + pick(digits - 1), ".");
    if (pick(3) == 0 && mantissa.find('.') == std::string::npos) mantissa = "0." + mantissa;
    number += mantissa;
    if (pick(2)) {
      // Down to the denormals and below, up to short of what no double holds.
      const bool minus = pick(2);
      number += std::string(pick(2) ? "e" : "E") + (minus ? "-" : "") + std::to_string(pick(2) ? pick(30) : pick(minus ? 345 : 280));
    }
    if (i > 0) list += ",";
    list += number;
  }
  list += "]";
  EXPECT_TRUE(Agrees(list));
}

TEST(JsonDocument, AgreesWithTheStrictParserOnMangledModels) {
  // Model-like texts with every kind of value, changed a byte or a piece at
  // a time (a fixed seed, so that a failure repeats).
  const std::string seeds[] = {
      R"({"format": "vmk-model", "materials": [{"name": "M\u00e9", "color": [1, 2, 300], "alpha": -0.5e-3}],
 "entities": {"faces": [{"outer": [[0, 0, 0], [1.25, 0, -0], [1, 1e2, 0]], "front_material": "M\u00e9"}]},
 "failures": [{"operation": "A.B", "result": "0x80004005", "call": 18446744073709551615}], "x": [true, false, null]})",
      "[\"\xc3\xa9\\ud83d\\ude00\\t\", 12345678901234567890123, -9223372036854775808, 0.1, {\"a\": {\"b\": []}}]",
  };
  const char kBytes[] = "{}[]:,\"\\0123456789-+.eEu \n\t\x00\x7f\xc3\xa9\xed\xf0\x9f\xef\xbb\xbf/aftrnl";
  std::mt19937 random(20);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  size_t accepted = 0;
  for (const std::string& seed : seeds) {
    ASSERT_TRUE(Agrees(seed));
    for (int round = 0; round < 4000; ++round) {
      std::string text = seed;
      const int changes = 1 + static_cast<int>(pick(3));
      for (int c = 0; c < changes; ++c) {
        const size_t at = pick(text.size() + 1);
        const char byte = kBytes[pick(sizeof kBytes - 1)];
        switch (pick(4)) {
          case 0:
            if (at < text.size()) text[at] = byte;
            break;
          case 1: text.insert(at, 1, byte); break;
          case 2:
            if (at < text.size()) text.erase(at, 1 + pick(3));
            break;
          default: text.insert(at, text.substr(pick(text.size()), pick(8))); break;
        }
      }
      if (Agrees(text)) ++accepted;
      if (HasFailure()) return;
    }
  }
  // Both kinds of outcome were tried.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace skp_standin
