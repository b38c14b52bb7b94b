#include "Common/convert_xml_to_vkr/xml_getters.h"

#include "platform/ascii.h"

#include <climits>
#include <cstdlib>

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The text after the first occurrence of `key`, or false when it is absent.
bool text_after_key(const std::string& line, const std::string& key, std::string& rest) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return false;
  rest = line.substr(at + key.size());
  return true;
}

// The unquoted value after `key`, or "" when the key is absent.
std::string unquoted_after(const std::string& line, const std::string& key) {
  std::string rest;
  if (!text_after_key(line, key, rest)) return std::string();
  return unquote_value(rest);
}

// After a key that ends in the opening quote: the text up to the next
// quote, untrimmed; "" when the key is absent or the quote never comes.
std::string quoted_after(const std::string& line, const std::string& key) {
  std::string rest;
  if (!text_after_key(line, key, rest)) return std::string();
  const size_t quote = rest.find('"');
  if (quote == std::string::npos) return std::string();
  return rest.substr(0, quote);
}

// The trimmed text of a "<Tag>text</Tag>" line, or false.
bool element_text(const std::string& line, std::string& text) {
  const size_t close = line.find('>');
  if (close == std::string::npos || close == 0) return false;
  const std::string tag = line.substr(1, close - 1);
  const std::string closing = "</" + tag;
  const std::string rest = trim_text(line.substr(close + 1));
  const size_t at = rest.find(closing);
  if (at == std::string::npos || at == 0) return false;
  text = trim_text(rest.substr(0, at));
  return true;
}

}  // namespace

std::string trim_text(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_white(text[begin])) ++begin;
  while (end > begin && is_white(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string text_after(const std::string& text, size_t count) {
  if (count >= text.size()) return std::string();
  return text.substr(count);
}

std::string text_before(const std::string& text, size_t count) { return text.substr(0, count); }

std::string upper_text(const std::string& text) { return platform::ToUpperAscii(text); }

std::string lower_text(const std::string& text) { return platform::ToLowerAscii(text); }

bool equal_no_case(const std::string& a, const std::string& b) { return platform::EqualNoCaseAscii(a, b); }

int text_to_int(const std::string& text) {

  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

double text_to_double(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string unquote_value(const std::string& text) {
  std::string value = trim_text(text);
  if (!value.empty() && value[0] == '"') value.erase(0, 1);
  const size_t quote = value.find('"');
  if (quote == std::string::npos || quote == 0) return std::string();
  return trim_text(value.substr(0, quote));
}

CPoint3d parse_xyz(const std::string& text, const std::string& separator) {
  double x = 0.0, y = 0.0, z = 0.0;
  std::string rest = trim_text(text);
  if (rest.empty() || separator.empty()) {
    if (!rest.empty()) x = text_to_double(rest);
    return CPoint3d(x, y, z);
  }
  const size_t p = rest.find(separator);
  if (p != std::string::npos && p > 0) {
    x = text_to_double(rest.substr(0, p));
    rest = trim_text(text_after(rest, p + 1));
    const size_t q = rest.find(separator);
    if (q != std::string::npos && q > 0) {
      y = text_to_double(rest.substr(0, q));
      z = text_to_double(trim_text(text_after(rest, q + 1)));
    } else {
      y = text_to_double(rest);
    }
  } else {
    x = text_to_double(rest);
  }
  return CPoint3d(x, y, z);
}

int get_id_attribute(const std::string& line) { return text_to_int(unquoted_after(line, "id=")); }
int get_count_attribute(const std::string& line) { return text_to_int(unquoted_after(line, "count=")); }
int get_index_attribute(const std::string& line) { return text_to_int(unquoted_after(line, "index=")); }
std::string get_name_attribute(const std::string& line) { return trim_text(unquoted_after(line, "name=")); }
std::string get_value_attribute(const std::string& line) { return trim_text(unquoted_after(line, "value=")); }
double get_width_attribute(const std::string& line) { return text_to_double(unquoted_after(line, "width=")); }
double get_height_attribute(const std::string& line) { return text_to_double(unquoted_after(line, "height=")); }

CPoint3d get_point_attribute(const std::string& name, const std::string& line) {
  std::string rest;
  if (!text_after_key(line, name + "=", rest)) return CPoint3d();
  return parse_xyz(unquote_value(rest), " ");
}

int get_front_material_attribute(const std::string& line) {
  return text_to_int(quoted_after(line, "frontMaterial=\""));
}
int get_back_material_attribute(const std::string& line) {
  return text_to_int(quoted_after(line, "backMaterial=\""));
}
int get_layer_attribute(const std::string& line) { return text_to_int(quoted_after(line, "layer=\"")); }

double get_double_attribute(const std::string& name, const std::string& line) {
  return text_to_double(quoted_after(line, name + "=\""));
}

bool get_bool_attribute(const std::string& name, const std::string& line) {
  return equal_no_case(quoted_after(line, name + "=\""), "true");
}

int get_element_int(const std::string& line) {
  std::string text;
  return element_text(line, text) ? text_to_int(text) : 0;
}

double get_element_double(const std::string& line) {
  std::string text;
  return element_text(line, text) ? text_to_double(text) : 0.0;
}

std::string get_element_text(const std::string& line) {
  std::string text;
  return element_text(line, text) ? text : std::string();
}

bool get_element_bool(const std::string& line) {
  std::string text;
  return element_text(line, text) && equal_no_case(text, "true");
}

int get_color_element(const std::string& line) {
  static const std::string key = "<Color> #";
  const size_t at = line.find(key);
  if (at == std::string::npos) return 0;
  const std::string digits = line.substr(at + key.size(), 6);
  return static_cast<int>(std::strtol(digits.c_str(), nullptr, 16));
}
