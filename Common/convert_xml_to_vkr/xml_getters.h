// Values taken out of one trimmed line of the intermediate XML file. The
// file is read line by line, without an XML parser; these getters find an
// attribute or an element's text in a single line. None reports an error:
// an absent or malformed value gives 0, 0.0, "", false or (0, 0, 0).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Common/geometry/CPoint3d.h"

// ---- text helpers -------------------------------------------------------------

// White space at both ends removed (blank, tab, LF, VT, FF, CR).
// White space as trimming takes it: blank, tab, LF, VT, FF and CR.
inline bool is_white_space(char c) {
  // Bits 9 to 13 (tab to carriage return) and 32 (blank).
  const unsigned u = static_cast<unsigned char>(c);
  return u <= 32 && ((0x100003e00ull >> u) & 1) != 0;
}
std::string trim_text(std::string_view text);
// The text from byte `count` on; "" when the text is that short or shorter.
std::string text_after(std::string_view text, size_t count);
// The first `count` bytes (the whole text when shorter).
std::string text_before(std::string_view text, size_t count);
// ASCII-only case folding and comparison.
std::string upper_text(std::string_view text);
std::string lower_text(std::string_view text);
// Inline: most calls compare with a constant, whose length is then known
// where it is compared, and most fail on the length or the first letters.
inline bool equal_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i], y = b[i];
    if (x != y && ((x | 0x20) != (y | 0x20) || static_cast<unsigned char>((x | 0x20) - 'a') > 'z' - 'a')) return false;
  }
  return true;
}
// Integer conversion of the decimal text at the start (after white space),
// clamped to the int range; 0 when there is no number.
int text_to_int(std::string_view text);
// Double conversion of the text at the start; 0.0 when there is no number.
double text_to_double(std::string_view text);

// ---- the reader's text functions ----------------------------------------------

// Whether the text begins with the prefix, byte for byte.
inline bool starts_with(std::string_view text, std::string_view prefix) {
  // With a constant prefix the comparison becomes a few loads.
  return prefix.empty() || (text.size() >= prefix.size() && std::memcmp(text.data(), prefix.data(), prefix.size()) == 0);
}
// The value of an attribute from the text after its "=": the text inside
// its double quotes, trimmed; "" for an unquoted or unclosed value.
std::string unquote_value(std::string_view text);
// Up to three numbers separated by `separator` (" " or ",").
CPoint3d parse_xyz(std::string_view text, std::string_view separator);

// ---- attribute getters --------------------------------------------------------

int get_id_attribute(std::string_view line);
int get_count_attribute(std::string_view line);
int get_index_attribute(std::string_view line);
std::string get_name_attribute(std::string_view line);
std::string get_value_attribute(std::string_view line);
double get_width_attribute(std::string_view line);
double get_height_attribute(std::string_view line);
CPoint3d get_point_attribute(std::string_view name, std::string_view line);
int get_front_material_attribute(std::string_view line);
int get_back_material_attribute(std::string_view line);
int get_layer_attribute(std::string_view line);
double get_double_attribute(std::string_view name, std::string_view line);
// For each of `count` names, the text of its `name="..."` attribute as
// get_double_attribute and get_bool_attribute read it (up to the next
// quote; "" when absent or unclosed), all found in one pass over the line.
void get_quoted_attributes(std::string_view line, const std::string_view* names, std::string_view* texts,
                           size_t count);
bool get_bool_attribute(std::string_view name, std::string_view line);

// The marks of 64 bytes of a line from `base` on (fewer at its end): bit j
// of `pairs` is set where byte base + j is a '=' that a double quote
// follows, bit j of `quotes` where it is a double quote.
struct window_marks {
  uint64_t pairs = 0;
  uint64_t quotes = 0;
};
window_marks mark_window(std::string_view line, size_t base);

// Calls use(i, value, closed) for each '=' at byte i of the line that a
// double quote follows, in the order of the line: `value` is the text
// after that quote up to the next one, `closed` whether there is one (the
// value is empty when not). Stops when `use` gives false. The attribute
// getters' rule, the first `name="` of the line, is the first such '='
// that the name precedes.
template <typename Use>
void for_each_quoted_value(std::string_view line, Use use) {
  const char* data = line.data();
  const size_t size = line.size();
  for (size_t base = 0; base + 1 < size; base += 64) {
    const window_marks marks = mark_window(line, base);
    for (uint64_t pairs = marks.pairs; pairs != 0; pairs &= pairs - 1) {
      const size_t i = base + static_cast<size_t>(__builtin_ctzll(pairs));
      // The closing quote: the window's next quote mark, else a search.
      const size_t value = i + 2;
      const size_t from = value - base;
      const uint64_t later = from < 64 ? marks.quotes >> from : 0;
      size_t quote = std::string_view::npos;
      if (later != 0) {
        quote = value + static_cast<size_t>(__builtin_ctzll(later));
      } else if (value < size) {
        const void* at = std::memchr(data + value, '"', size - value);
        if (at != nullptr) quote = static_cast<size_t>(static_cast<const char*>(at) - data);
      }
      const bool closed = quote != std::string_view::npos;
      if (!use(i, closed ? line.substr(value, quote - value) : std::string_view(), closed)) return;
    }
  }
}

// ---- element getters ("<Tag>text</Tag>") --------------------------------------

int get_element_int(std::string_view line);
double get_element_double(std::string_view line);
std::string get_element_text(std::string_view line);
bool get_element_bool(std::string_view line);

// The colour of a "<Color> #rrggbb" line (six hexadecimal digits at most).
int get_color_element(std::string_view line);
