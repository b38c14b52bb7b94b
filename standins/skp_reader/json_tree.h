// A parsed JSON text, held compactly for one load of a model file: one
// 16-byte node per value, the members of each list and object side by side,
// texts pointing into the source where they have no escapes. The tree lives
// only while the source text does.
//
// The rules are those of a strict JSON parser (nlohmann's, whose messages
// the reader's syntax errors carry): a text the fast path here does not
// accept is handed to nlohmann, which either says why it is no JSON or,
// should the fast path ever refuse a good text, builds the same tree.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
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

  Type type() const { return node_->type; }
  bool is_null() const { return type() == Type::kNull; }
  bool is_boolean() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kInteger || type() == Type::kUnsigned || type() == Type::kFloat; }
  // Integers as the text wrote them: -12 (kInteger) or 12 (kUnsigned).
  bool is_number_integer() const { return type() == Type::kInteger || type() == Type::kUnsigned; }
  bool is_number_unsigned() const { return type() == Type::kUnsigned; }
  bool is_number_float() const { return type() == Type::kFloat; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kList; }
  bool is_object() const { return type() == Type::kObject; }

  bool Flag() const { return node_->flag; }
  int64_t Integer() const { return node_->integer; }
  uint64_t Unsigned() const { return node_->unsigned_integer; }
  // Any number as a double.
  double Number() const {
    return type() == Type::kFloat      ? node_->number
           : type() == Type::kUnsigned ? static_cast<double>(node_->unsigned_integer)
                                       : static_cast<double>(node_->integer);
  }
  std::string_view Text() const { return {node_->text, node_->count}; }

  // Lists and objects: the number of items or members.
  size_t size() const { return node_->count; }
  JsonValue operator[](size_t i) const;  // a list's item
  // Objects: the i-th member's key and value, in the order of the text.
  std::string_view KeyAt(size_t i) const;
  JsonValue ValueAt(size_t i) const;
  // The member of that key (the last one when a key is given twice, as
  // the keys' values replace each other), or false.
  bool Find(std::string_view key, JsonValue* value) const;

 private:
  friend class JsonTree;
  struct Node {
    Type type = Type::kNull;
    uint32_t count = 0;  // a text's length, a list's items, an object's members
    union {
      bool flag;
      int64_t integer;
      uint64_t unsigned_integer;
      double number;
      const char* text;
      uint32_t first;  // lists and objects: the first link
    };
  };
  JsonValue(const JsonTree* tree, const Node* node) : tree_(tree), node_(node) {}

  static const Node kNullNode;
  static const Node kEmptyListNode;
  const JsonTree* tree_ = nullptr;
  const Node* node_ = &kNullNode;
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

  // Parses the whole text (which must outlive the tree); false with *error
  // when it is no JSON.
  bool Parse(std::string_view text, JsonError* error);
  JsonValue root() const { return JsonValue(this, &nodes_[root_]); }
  // The fast path alone, without nlohmann behind it (for tests: it must
  // accept exactly the texts nlohmann accepts).
  bool ParseFastOnly(std::string_view text) {
    Clear();
    return ParseFast(text);
  }

  // The builder under both parsers: values in the order of the text, a
  // member's key just before its value.
  using Node = JsonValue::Node;
  void Clear();
  void Add(const Node& node);
  void BeginContainer(JsonValue::Type type);
  void EndContainer();
  // A text that needs its own storage (escapes decoded).
  const char* Keep(std::string text);

 private:
  friend class JsonValue;
  bool ParseFast(std::string_view text);

  struct Open {
    uint32_t node;
    size_t first_pending;
  };
  std::vector<Node> nodes_;
  std::vector<uint32_t> links_;    // the members of lists (values) and objects (key, value)
  std::vector<uint32_t> pending_;  // members of the open containers
  std::vector<Open> open_;
  std::deque<std::string> kept_;
  uint32_t root_ = 0;
};

inline JsonValue JsonValue::operator[](size_t i) const {
  return JsonValue(tree_, &tree_->nodes_[tree_->links_[node_->first + i]]);
}
inline std::string_view JsonValue::KeyAt(size_t i) const {
  return JsonValue(tree_, &tree_->nodes_[tree_->links_[node_->first + 2 * i]]).Text();
}
inline JsonValue JsonValue::ValueAt(size_t i) const {
  return JsonValue(tree_, &tree_->nodes_[tree_->links_[node_->first + 2 * i + 1]]);
}

}  // namespace skp_standin
