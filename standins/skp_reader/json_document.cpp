// The model file's JSON document: simdjson's DOM, nlohmann behind it.
#include "standins/skp_reader/json_document.h"

#include <charconv>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace skp_standin {

JsonValue JsonValue::EmptyList() {
  // One document for all, kept for the life of the process.
  static const JsonDocument* const empty = [] {
    auto* document = new JsonDocument;
    JsonError error;
    document->Parse("[]", &error);
    return document;
  }();
  return empty->root();
}

JsonValue::Type JsonValue::type() const {
  switch (kind_) {
    case Kind::ARRAY: return Type::kList;
    case Kind::OBJECT: return Type::kObject;
    case Kind::INT64: return Type::kInteger;
    case Kind::UINT64: return Type::kUnsigned;
    case Kind::DOUBLE: return Type::kFloat;
    case Kind::STRING: return Type::kString;
    case Kind::BOOL: return Type::kBool;
    case Kind::NULL_VALUE: return Type::kNull;
  }
  return Type::kNull;
}

bool JsonValue::Find(std::string_view key, JsonValue* value) const {
  // Few members each: a scan of them all, so that the last of a key given
  // twice counts.
  const simdjson::dom::object object = element_.get_object().value_unsafe();
  bool found = false;
  const auto end = object.end();
  for (auto it = object.begin(); it != end; ++it) {
    if (it.key_equals(key)) {
      *value = JsonValue(it.value());
      found = true;
    }
  }
  return found;
}

// ---- nlohmann for texts that simdjson does not take ---------------------------

namespace {

// nlohmann's reading of a text, written again as plain JSON: its numbers
// written so that simdjson reads the very same values (an integer beyond
// 64 bits, which nlohmann reads as a number, with a point), its texts with
// only the escapes JSON needs; or, for a text that is no JSON, nlohmann's
// error.
class PlainWriter {
 public:
  using json = nlohmann::json;
  PlainWriter(std::string* out, JsonError* error) : out_(*out), error_(error) {}

  bool null() { return Scalar("null"); }
  bool boolean(bool v) { return Scalar(v ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return Number(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Number(v); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    // The shortest text that reads back to the same double, with a point
    // when it would otherwise read as an integer.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    const std::string_view written(text, static_cast<size_t>(end - text));
    Before();
    out_.append(written);
    if (written.find_first_of(".e") == std::string_view::npos) out_.append(".0");
    return true;
  }
  bool string(json::string_t& v) {
    Before();
    Quote(v);
    return true;
  }
  bool binary(json::binary_t&) { return true; }  // never in a JSON text
  bool start_object(std::size_t) { return Open('{'); }
  bool key(json::string_t& v) {
    Before();
    Quote(v);
    out_ += ':';
    comma_ = false;
    return true;
  }
  bool end_object() { return Close('}'); }
  bool start_array(std::size_t) { return Open('['); }
  bool end_array() { return Close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_->what = e.what();
    const auto* syntax = dynamic_cast<const json::parse_error*>(&e);
    error_->syntax = syntax != nullptr;
    error_->byte = syntax != nullptr ? syntax->byte : 0;
    return false;
  }

 private:
  // A comma before every value or key but the first of its list or object.
  void Before() {
    if (comma_) out_ += ',';
    comma_ = true;
  }
  bool Scalar(const char* word) {
    Before();
    out_ += word;
    return true;
  }
  template <typename T>
  bool Number(T v) {
    char text[24];
    Before();
    out_.append(text, static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text));
    return true;
  }
  bool Open(char bracket) {
    Before();
    out_ += bracket;
    comma_ = false;
    return true;
  }
  bool Close(char bracket) {
    out_ += bracket;
    comma_ = true;
    return true;
  }
  void Quote(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == '"' || byte == '\\') {
        out_ += '\\';
        out_ += c;
      } else if (byte < 0x20) {
        out_ += "\\u00";
        out_ += kHex[byte >> 4];
        out_ += kHex[byte & 0x0F];
      } else {
        out_ += c;
      }
    }
    out_ += '"';
  }

  std::string& out_;
  JsonError* error_;
  bool comma_ = false;
};

}  // namespace

// ---- the document ----------------------------------------------------------------

bool JsonDocument::ParseFastOnly(const std::string& text) {
  // nlohmann's frame of the document: a byte order mark first is skipped,
  // and a NUL byte ends the text.
  std::string_view body(text);
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  body = body.substr(0, body.find('\0'));
  // simdjson reads up to kRoomAfterText bytes past the end: in place where
  // the string's storage holds them, or else from a copy.
  const size_t end = static_cast<size_t>(body.data() - text.data()) + body.size();
  const bool copy = text.capacity() - end < kRoomAfterText;
  // The parser's own storage (its index of the text) goes when it is read;
  // the document stays. It nests as deep as the text can: each level takes
  // two bytes.
  simdjson::dom::parser parser;
  simdjson::error_code status = parser.allocate(body.size(), body.size() / 2 + 1);
  simdjson::dom::element root;
  if (status == simdjson::SUCCESS) {
    status = parser.parse_into_document(document_, reinterpret_cast<const uint8_t*>(body.data()), body.size(), copy)
                 .get(root);
  }
  if (status == simdjson::MEMALLOC) throw std::bad_alloc();
  if (status != simdjson::SUCCESS) return false;
  root_ = JsonValue(root);
  return true;
}

bool JsonDocument::Parse(const std::string& text, JsonError* error) {
  if (ParseFastOnly(text)) return true;
  // Refused: nlohmann says why, or reads it into a text that simdjson takes.
  std::string plain;
  PlainWriter writer(&plain, error);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &writer)) return false;
  if (!ParseFastOnly(plain)) throw std::runtime_error("the JSON text could not be read");
  return true;
}

}  // namespace skp_standin
