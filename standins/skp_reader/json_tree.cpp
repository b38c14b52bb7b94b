// The compact JSON tree and its fast strict parser.
#include "standins/skp_reader/json_tree.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/utf8.h"

namespace skp_standin {

const JsonValue::Payload JsonValue::kZero = [] {
  Payload p;
  p.unsigned_integer = 0;
  return p;
}();

JsonValue JsonValue::EmptyList() {
  JsonValue v;
  v.type_ = Type::kList;
  return v;
}

bool JsonValue::Find(std::string_view key, JsonValue* value) const {
  // Few members each: a scan from the end, so that the last of a key given
  // twice counts; the keys' lengths first.
  const size_t members = size();
  if (members == 0) return false;
  const uint32_t* links = &tree_->links_[payload_->span.first];
  for (size_t i = members; i-- > 0;) {
    const uint32_t k = links[2 * i];
    const Payload& text = tree_->payloads_[k];
    if (text.span.count != key.size()) continue;
    const char* base = (tree_->types_[k] & JsonTree::kDecodedText) != 0 ? tree_->decoded_.data() : tree_->source_;
    if (std::memcmp(base + text.span.first, key.data(), key.size()) == 0) {
      *value = JsonValue(tree_, links[2 * i + 1]);
      return true;
    }
  }
  return false;
}

// ---- the builder -------------------------------------------------------------

void JsonTree::Clear() {
  types_.clear();
  payloads_.clear();
  links_.clear();
  pending_.clear();
  open_.clear();
  decoded_.clear();
  root_ = 0;
}

void JsonTree::BeginContainer(Type type) {
  Payload payload;
  payload.span = {0, 0};
  Add(type, payload);
  open_.push_back({static_cast<uint32_t>(types_.size() - 1), pending_.size()});
}

void JsonTree::EndContainer() {
  const Open open = open_.back();
  open_.pop_back();
  const size_t members = pending_.size() - open.first_pending;
  const bool object = static_cast<Type>(types_[open.node]) == Type::kObject;
  payloads_[open.node].span = {static_cast<uint32_t>(links_.size()), static_cast<uint32_t>(object ? members / 2 : members)};
  links_.insert(links_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(open.first_pending), pending_.end());
  pending_.resize(open.first_pending);
}

// ---- nlohmann for texts the fast path refuses ----------------------------------

namespace {

using Type = JsonValue::Type;

class SaxBuilder {
 public:
  using json = nlohmann::json;
  SaxBuilder(JsonTree* tree, JsonError* error) : tree_(tree), error_(error) {}

  bool null() { return Scalar(Type::kNull, 0); }
  bool boolean(bool v) {
    JsonTree::Payload p;
    p.unsigned_integer = 0;
    p.flag = v;
    tree_->Add(Type::kBool, p);
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    JsonTree::Payload p;
    p.integer = v;
    tree_->Add(Type::kInteger, p);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(Type::kUnsigned, v); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    JsonTree::Payload p;
    p.number = v;
    tree_->Add(Type::kFloat, p);
    return true;
  }
  bool string(json::string_t& v) { return Text(v); }
  bool binary(json::binary_t&) { return true; }  // never in a JSON text
  bool start_object(std::size_t) {
    tree_->BeginContainer(Type::kObject);
    return true;
  }
  bool key(json::string_t& v) { return Text(v); }
  bool end_object() {
    tree_->EndContainer();
    return true;
  }
  bool start_array(std::size_t) {
    tree_->BeginContainer(Type::kList);
    return true;
  }
  bool end_array() {
    tree_->EndContainer();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_->what = e.what();
    const auto* syntax = dynamic_cast<const json::parse_error*>(&e);
    error_->syntax = syntax != nullptr;
    error_->byte = syntax != nullptr ? syntax->byte : 0;
    return false;
  }

 private:
  bool Scalar(Type type, uint64_t bits) {
    JsonTree::Payload p;
    p.unsigned_integer = bits;
    tree_->Add(type, p);
    return true;
  }
  bool Text(const std::string& v) {
    tree_->AddDecodedText(v);
    return true;
  }

  JsonTree* tree_;
  JsonError* error_;
};

// ---- the fast path ----------------------------------------------------------------

// Bytes that a text holds as they are: no quote, backslash, control
// character or part of a UTF-8 sequence.
const struct PlainText {
  bool is[256];
  constexpr PlainText() : is() {
    for (int c = 0x20; c < 0x80; ++c) is[c] = c != '"' && c != '\\';
  }
  bool operator[](unsigned char c) const { return is[c]; }
} kPlainText;

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller), or -1.
int Hex4(const unsigned char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// The length of the well-formed UTF-8 sequence at p whose lead byte is at
// least 0x80, or 0.
size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

// The scanning leans on the NUL byte that ends every std::string: it is no
// digit, space, quote or text byte, so most loops need no test for the end;
// where a NUL stands, the end is told from a NUL in the text by its place.
class FastParser {
 public:
  FastParser(JsonTree* tree, const unsigned char* p, const unsigned char* end) : tree_(tree), p_(p), end_(end) {}

  bool Run() {
    if (*p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      p_ += 3;
    }
    // Open containers: true for objects.
    std::vector<bool> objects;
    bool in_object = false;
  value:
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        ++p_;
        tree_->BeginContainer(Type::kObject);
        objects.push_back(in_object);
        in_object = true;
        SkipSpace();
        if (*p_ == '}') {
          ++p_;
          goto close;
        }
        goto key;
      case '[':
        ++p_;
        tree_->BeginContainer(Type::kList);
        objects.push_back(in_object);
        in_object = false;
        SkipSpace();
        if (*p_ == ']') {
          ++p_;
          goto close;
        }
        goto value;
      case '"':
        ++p_;
        if (!String()) return false;
        goto after;
      case 't':
        if (!Literal("true", 4)) return false;
        goto after;
      case 'f':
        if (!Literal("false", 5)) return false;
        goto after;
      case 'n':
        if (!Literal("null", 4)) return false;
        goto after;
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          if (!Number()) return false;
          goto after;
        }
        return false;
    }
  key:
    if (*p_ != '"') return false;
    ++p_;
    if (!String()) return false;
    SkipSpace();
    if (*p_ != ':') return false;
    ++p_;
    goto value;
  close:
    tree_->EndContainer();
    in_object = objects.back();
    objects.pop_back();
  after:
    if (objects.empty()) {
      SkipSpace();
      // The end of the text, or a NUL byte, ends the document.
      return *p_ == '\0';
    }
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      if (!in_object) goto value;
      SkipSpace();
      goto key;
    }
    if (*p_ == (in_object ? '}' : ']')) {
      ++p_;
      goto close;
    }
    return false;
  }

 private:
  void SkipSpace() {
    while (IsSpace(*p_)) ++p_;
  }

  bool Literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    JsonTree::Payload payload;
    payload.unsigned_integer = 0;
    if (word[0] == 'n') {
      tree_->Add(Type::kNull, payload);
    } else {
      payload.flag = word[0] == 't';
      tree_->Add(Type::kBool, payload);
    }
    return true;
  }

  // After the opening quote.
  bool String() {
    const unsigned char* start = p_;
    // Plain text runs to the closing quote with nothing to decode.
    while (kPlainText[*p_]) ++p_;
    if (*p_ == '"') {
      tree_->AddSourceText(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
      ++p_;
      return true;
    }
    bool decoded = false;
    std::string text;
    while (true) {
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        const size_t n = Utf8Length(p_, end_);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      // An escape: the text so far, then the decoded character.
      if (!decoded) {
        text.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
        decoded = true;
      }
      if (end_ - p_ < 2) return false;
      const unsigned char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case '/': text.push_back('/'); break;
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          const int first = Hex4(p_);
          if (first < 0) return false;
          p_ += 4;
          unsigned codepoint = static_cast<unsigned>(first);
          if (first >= 0xD800 && first <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            const int second = Hex4(p_ + 2);
            if (second < 0xDC00 || second > 0xDFFF) return false;
            p_ += 6;
            codepoint = ((static_cast<unsigned>(first) - 0xD800) << 10) + (static_cast<unsigned>(second) - 0xDC00) + 0x10000;
          } else if (first >= 0xDC00 && first <= 0xDFFF) {
            return false;
          }
          platform::AppendUtf8(&text, codepoint);
          break;
        }
        default:
          return false;
      }
      // Up to the next escape or the end, copied as it stands.
      start = p_;
      while (*p_ != '"' && *p_ != '\\') {
        const unsigned char d = *p_;
        if (d < 0x20) return false;
        if (d >= 0x80) {
          const size_t n = Utf8Length(p_, end_);
          if (n == 0) return false;
          p_ += n;
        } else {
          ++p_;
        }
      }
      text.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
      start = p_;
    }
    // p_ is at the closing quote.
    if (decoded)
      tree_->AddDecodedText(text);
    else
      tree_->AddSourceText(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool Number() {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!IsDigit(*p_)) return false;
    // The digits as one integer and a power of ten, for the exact cases
    // below; with more than 19 digits the integer is not kept whole.
    uint64_t mantissa = 0;
    size_t digits = 0;
    if (*p_ == '0') {
      ++p_;
      digits = 1;
    } else {
      const unsigned char* first_digit = p_;
      while (IsDigit(*p_)) mantissa = mantissa * 10 + static_cast<unsigned>(*p_++ - '0');
      digits = static_cast<size_t>(p_ - first_digit);
    }
    bool integral = true;
    int64_t exponent = 0;
    if (*p_ == '.') {
      integral = false;
      ++p_;
      if (!IsDigit(*p_)) return false;
      const unsigned char* first_digit = p_;
      while (IsDigit(*p_)) mantissa = mantissa * 10 + static_cast<unsigned>(*p_++ - '0');
      digits += static_cast<size_t>(p_ - first_digit);
      exponent = -static_cast<int64_t>(p_ - first_digit);
    }
    if ((*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      bool minus = false;
      if ((*p_ == '+' || *p_ == '-')) minus = *p_++ == '-';
      if (!IsDigit(*p_)) return false;
      int64_t e = 0;
      while (IsDigit(*p_)) {
        if (e < 100000) e = e * 10 + (*p_ - '0');
        ++p_;
      }
      exponent += minus ? -e : e;
    }
    // Leading zeros ("0.000123") count as digits here: such a number takes
    // the general way when they make it more than 19.
    const bool many = digits > 19;
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    JsonTree::Payload node;
    // Integers as 64-bit integers, signed for negative ones ("-0" too);
    // those too large for that become doubles.
    if (integral && many) {
      // 20 digits or more: from the text.
      if (negative) {
        int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          node.integer = v;
          tree_->Add(Type::kInteger, node);
          return true;
        }
      } else {
        uint64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          node.unsigned_integer = v;
          tree_->Add(Type::kUnsigned, node);
          return true;
        }
      }
    } else if (integral) {
      if (!negative) {
        node.unsigned_integer = mantissa;
        tree_->Add(Type::kUnsigned, node);
        return true;
      }
      if (mantissa <= (uint64_t{1} << 63)) {
        node.integer = static_cast<int64_t>(uint64_t{0} - mantissa);
        tree_->Add(Type::kInteger, node);
        return true;
      }
    }
    // Both the digits and the power of ten exact as doubles: one correctly
    // rounded multiplication or division gives what strtod gives.
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (!many && mantissa <= (uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
      double d = static_cast<double>(mantissa);
      d = exponent < 0 ? d / kPowers[-exponent] : d * kPowers[exponent];
      node.number = negative ? -d : d;
      tree_->Add(Type::kFloat, node);
      return true;
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) {
      // Out of range: what strtod gives (zero or a denormal).
      const std::string copy(first, last);
      d = std::strtod(copy.c_str(), nullptr);
    }
    // A number that no double holds is refused, with nlohmann's message.
    if (!std::isfinite(d)) return false;
    node.number = d;
    tree_->Add(Type::kFloat, node);
    return true;
  }

  JsonTree* tree_;
  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool JsonTree::ParseFast(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return FastParser(this, p, p + text.size()).Run();
}

bool JsonTree::Parse(const std::string& text, JsonError* error) {
  Clear();
  source_ = text.data();
  if (text.size() >= UINT32_MAX) {
    error->what = "the model file is larger than 4 GiB";
    error->syntax = false;
    error->byte = 0;
    return false;
  }
  // Room for as many values as the text can hold (each but the first takes
  // two bytes at least: its own and the bracket or separator before it), so
  // that the lists never move; pages never used take no memory.
  const size_t most = text.size() / 2 + 2;
  types_.reserve(most);
  payloads_.reserve(most);
  links_.reserve(most);
  if (ParseFast(text)) return true;
  // Refused: nlohmann says why.
  Clear();
  SaxBuilder builder(this, error);
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return true;
  Clear();
  return false;
}

}  // namespace skp_standin
