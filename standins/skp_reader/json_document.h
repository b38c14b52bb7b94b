// A model file's JSON text, parsed by simdjson into its DOM for one load,
// and the view of its values that the model's reader walks.
//
// The rules are those of a strict JSON parser, nlohmann's, whose messages
// the reader's syntax errors carry. simdjson reads the text as nlohmann
// frames it (a byte order mark first is skipped, a NUL byte ends the text);
// a text it does not take is handed to nlohmann, which says why it is no
// JSON or, for the few that simdjson alone refuses (integers beyond 64
// bits, which nlohmann reads as numbers), reads it, and writes it again in
// a form that simdjson takes with the same values.
#pragma once
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skp_standin {

class JsonItems;
class JsonMembers;

// One value of a document (or of nothing: null, or an empty list). It
// lives as long as its document.
class JsonValue {
 public:
  enum class Type : uint8_t { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kList, kObject };

  JsonValue() = default;
  explicit JsonValue(simdjson::dom::element element) : element_(element), kind_(element.type()) {}
  static JsonValue EmptyList();

  Type type() const;
  bool is_null() const { return kind_ == Kind::NULL_VALUE; }
  bool is_boolean() const { return kind_ == Kind::BOOL; }
  bool is_number() const { return kind_ == Kind::INT64 || kind_ == Kind::UINT64 || kind_ == Kind::DOUBLE; }
  // Integers as the text wrote them: kInteger where a 64-bit signed
  // integer holds them, kUnsigned above that.
  bool is_number_integer() const { return kind_ == Kind::INT64 || kind_ == Kind::UINT64; }
  bool is_number_unsigned() const { return kind_ == Kind::UINT64; }
  bool is_number_float() const { return kind_ == Kind::DOUBLE; }
  bool is_string() const { return kind_ == Kind::STRING; }
  bool is_array() const { return kind_ == Kind::ARRAY; }
  bool is_object() const { return kind_ == Kind::OBJECT; }

  // Each for a value of its type only.
  bool Flag() const { return element_.get_bool().value_unsafe(); }
  int64_t Integer() const { return element_.get_int64().value_unsafe(); }
  uint64_t Unsigned() const { return element_.get_uint64().value_unsafe(); }
  double Number() const { return element_.get_double().value_unsafe(); }  // any number
  std::string_view Text() const { return element_.get_string().value_unsafe(); }

  // Lists and objects: the number of items or members.
  size_t size() const {
    return is_object() ? element_.get_object().value_unsafe().size() : element_.get_array().value_unsafe().size();
  }
  // A list's item (counted from the list's start: for short lists).
  JsonValue operator[](size_t i) const { return JsonValue(element_.get_array().value_unsafe().at(i).value_unsafe()); }
  // A list's items with their places, in order:
  //   for (auto [i, item] : list.Items())
  JsonItems Items() const;
  // An object's members in the order of the text:
  //   for (auto [key, value] : object.Members())
  JsonMembers Members() const;
  // The member of that key (the last one when a key is given twice, as
  // the keys' values replace each other), or false.
  bool Find(std::string_view key, JsonValue* value) const;

 private:
  using Kind = simdjson::dom::element_type;
  simdjson::dom::element element_;
  Kind kind_ = Kind::NULL_VALUE;
};

class JsonItems {
 public:
  struct Item {
    size_t index;
    JsonValue value;
  };
  class iterator {
   public:
    iterator(simdjson::dom::array::iterator at) : at_(at) {}
    Item operator*() const { return {index_, JsonValue(*at_)}; }
    iterator& operator++() {
      ++at_;
      ++index_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    simdjson::dom::array::iterator at_;
    size_t index_ = 0;
  };
  JsonItems(simdjson::dom::array::iterator begin, simdjson::dom::array::iterator end) : begin_(begin), end_(end) {}
  iterator begin() const { return begin_; }
  iterator end() const { return end_; }

 private:
  simdjson::dom::array::iterator begin_, end_;
};

class JsonMembers {
 public:
  struct Member {
    std::string_view key;
    JsonValue value;
  };
  class iterator {
   public:
    iterator(simdjson::dom::object::iterator at) : at_(at) {}
    Member operator*() const { return {at_.key(), JsonValue(at_.value())}; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    simdjson::dom::object::iterator at_;
  };
  JsonMembers(simdjson::dom::object::iterator begin, simdjson::dom::object::iterator end) : begin_(begin), end_(end) {}
  iterator begin() const { return begin_; }
  iterator end() const { return end_; }

 private:
  simdjson::dom::object::iterator begin_, end_;
};

inline JsonItems JsonValue::Items() const {
  const simdjson::dom::array list = element_.get_array().value_unsafe();
  return JsonItems(list.begin(), list.end());
}

inline JsonMembers JsonValue::Members() const {
  const simdjson::dom::object object = element_.get_object().value_unsafe();
  return JsonMembers(object.begin(), object.end());
}

// Why a text is no JSON: nlohmann's exception text, and for a parse error
// the byte (counted from 1) where it was found; 0 for others (a number no
// double holds).
struct JsonError {
  size_t byte = 0;
  bool syntax = false;
  std::string what;
};

class JsonDocument {
 public:
  JsonDocument() = default;
  JsonDocument(const JsonDocument&) = delete;  // its values point into it
  JsonDocument& operator=(const JsonDocument&) = delete;

  // Storage past a text's end (its capacity) that lets simdjson read the
  // text in place rather than from a copy.
  static constexpr size_t kRoomAfterText = simdjson::SIMDJSON_PADDING;

  // Parses the whole text (below 4 GiB); false with *error when it is no
  // JSON, std::bad_alloc when memory runs out. The document keeps its own
  // copy of every text in it.
  bool Parse(const std::string& text, JsonError* error);
  JsonValue root() const { return root_; }
  // simdjson alone, without nlohmann behind it (for tests: it must never
  // take a text that nlohmann refuses).
  bool ParseFastOnly(const std::string& text);

 private:
  simdjson::dom::document document_;
  JsonValue root_;
};

}  // namespace skp_standin
