// A parsed JSON text, held compactly for one load of a model file: 9 bytes
// per value (its type apart from its 8 bytes), the members of each list and
// object side by side, texts pointing into the source where they have no
// escapes. The tree lives only while the source text does.
//
// The rules are those of a strict JSON parser (nlohmann's, whose messages
// the reader's syntax errors carry): a text the fast path here does not
// accept is handed to nlohmann, which either says why it is no JSON or,
// should the fast path ever refuse a good text, builds the same tree.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skp_standin {

class JsonTree;

// One value of a tree (or of nothing: null, or an empty list).
class JsonValue {
 public:
  enum class Type : uint8_t { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kList, kObject };

  JsonValue() = default;
  static JsonValue EmptyList();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_boolean() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kInteger || type_ == Type::kUnsigned || type_ == Type::kFloat; }
  // Integers as the text wrote them: -12 (kInteger) or 12 (kUnsigned).
  bool is_number_integer() const { return type_ == Type::kInteger || type_ == Type::kUnsigned; }
  bool is_number_unsigned() const { return type_ == Type::kUnsigned; }
  bool is_number_float() const { return type_ == Type::kFloat; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kList; }
  bool is_object() const { return type_ == Type::kObject; }

  bool Flag() const { return payload_->flag; }
  int64_t Integer() const { return payload_->integer; }
  uint64_t Unsigned() const { return payload_->unsigned_integer; }
  // Any number as a double.
  double Number() const {
    return type_ == Type::kFloat      ? payload_->number
           : type_ == Type::kUnsigned ? static_cast<double>(payload_->unsigned_integer)
                                      : static_cast<double>(payload_->integer);
  }
  inline std::string_view Text() const;

  // Lists and objects: the number of items or members.
  size_t size() const { return payload_->span.count; }
  inline JsonValue operator[](size_t i) const;  // a list's item
  // Objects: the i-th member's key and value, in the order of the text.
  inline std::string_view KeyAt(size_t i) const;
  inline JsonValue ValueAt(size_t i) const;
  // The member of that key (the last one when a key is given twice, as
  // the keys' values replace each other), or false.
  bool Find(std::string_view key, JsonValue* value) const;

  // 8 bytes a value; its type is kept apart.
  union Payload {
    bool flag;
    int64_t integer;
    uint64_t unsigned_integer;
    double number;
    struct {
      uint32_t first;  // texts: the offset of the first byte; lists, objects: of the first link
      uint32_t count;  // a text's length, a list's items, an object's members
    } span;
  };

 private:
  friend class JsonTree;
  inline JsonValue(const JsonTree* tree, uint32_t index);

  static const Payload kZero;
  const JsonTree* tree_ = nullptr;
  const Payload* payload_ = &kZero;
  Type type_ = Type::kNull;
  bool decoded_ = false;  // a text in the tree's own storage, not in the source
};

// Why a text is no JSON: nlohmann's exception text, and for a parse error
// the byte (counted from 1) where it was found; 0 for others (a number no
// double holds).
struct JsonError {
  size_t byte = 0;
  bool syntax = false;
  std::string what;
};

class JsonTree {
 public:
  JsonTree() = default;
  JsonTree(const JsonTree&) = delete;
  JsonTree& operator=(const JsonTree&) = delete;

  // Parses the whole text (which must outlive the tree, and be below 4 GiB);
  // false with *error when it is no JSON.
  bool Parse(const std::string& text, JsonError* error);
  JsonValue root() const { return JsonValue(this, root_); }
  // The fast path alone, without nlohmann behind it (for tests: it must
  // accept exactly the texts nlohmann accepts).
  bool ParseFastOnly(const std::string& text) {
    Clear();
    source_ = text.data();
    return ParseFast(text);
  }

  // The builder under both parsers: values in the order of the text, a
  // member's key just before its value.
  using Type = JsonValue::Type;
  using Payload = JsonValue::Payload;
  void Clear();
  void Add(Type type, const Payload& payload) {
    const auto index = static_cast<uint32_t>(types_.size());
    types_.push_back(static_cast<uint8_t>(type));
    payloads_.push_back(payload);
    if (open_.empty())
      root_ = index;
    else
      pending_.push_back(index);
  }
  // A text of the source, or one decoded (escapes) into the tree's storage.
  void AddSourceText(const char* text, size_t size) { AddText(static_cast<size_t>(text - source_), size, false); }
  void AddDecodedText(std::string_view text) {
    const size_t at = decoded_.size();
    decoded_.append(text);
    AddText(at, text.size(), true);
  }
  void BeginContainer(Type type);
  void EndContainer();

 private:
  friend class JsonValue;
  static constexpr uint8_t kDecodedText = 0x80;  // with Type::kString
  void AddText(size_t first, size_t size, bool decoded) {
    Payload payload;
    payload.span = {static_cast<uint32_t>(first), static_cast<uint32_t>(size)};
    Add(Type::kString, payload);
    if (decoded) types_.back() |= kDecodedText;
  }
  bool ParseFast(const std::string& text);

  struct Open {
    uint32_t node;
    size_t first_pending;
  };
  const char* source_ = nullptr;
  std::vector<uint8_t> types_;
  std::vector<Payload> payloads_;
  std::vector<uint32_t> links_;    // the members of lists (values) and objects (key, value)
  std::vector<uint32_t> pending_;  // members of the open containers
  std::vector<Open> open_;
  std::string decoded_;
  uint32_t root_ = 0;
};

inline JsonValue::JsonValue(const JsonTree* tree, uint32_t index)
    : tree_(tree),
      payload_(&tree->payloads_[index]),
      type_(static_cast<Type>(tree->types_[index] & ~JsonTree::kDecodedText)),
      decoded_((tree->types_[index] & JsonTree::kDecodedText) != 0) {}

inline std::string_view JsonValue::Text() const {
  const char* base = decoded_ ? tree_->decoded_.data() : tree_->source_;
  return {base + payload_->span.first, payload_->span.count};
}
inline JsonValue JsonValue::operator[](size_t i) const {
  return JsonValue(tree_, tree_->links_[payload_->span.first + i]);
}
inline std::string_view JsonValue::KeyAt(size_t i) const {
  return JsonValue(tree_, tree_->links_[payload_->span.first + 2 * i]).Text();
}
inline JsonValue JsonValue::ValueAt(size_t i) const {
  return JsonValue(tree_, tree_->links_[payload_->span.first + 2 * i + 1]);
}

}  // namespace skp_standin
