// Values taken out of one trimmed line of the intermediate XML file. The
// file is read line by line, without an XML parser; these getters find an
// attribute or an element's text in a single line. None reports an error:
// an absent or malformed value gives 0, 0.0, "", false or (0, 0, 0).
#pragma once
#include <string>

#include "Common/geometry/CPoint3d.h"

// ---- text helpers -------------------------------------------------------------

// White space at both ends removed (blank, tab, LF, VT, FF, CR).
std::string trim_text(const std::string& text);
// The text from byte `count` on; "" when the text is that short or shorter.
std::string text_after(const std::string& text, size_t count);
// The first `count` bytes (the whole text when shorter).
std::string text_before(const std::string& text, size_t count);
// ASCII-only case folding and comparison.
std::string upper_text(const std::string& text);
std::string lower_text(const std::string& text);
bool equal_no_case(const std::string& a, const std::string& b);
// Integer conversion of the decimal text at the start (after white space),
// clamped to the int range; 0 when there is no number.
int text_to_int(const std::string& text);
// Double conversion of the text at the start; 0.0 when there is no number.
double text_to_double(const std::string& text);

// ---- the reader's text functions ----------------------------------------------

// Whether the text begins with the prefix, byte for byte.
bool starts_with(const std::string& text, const std::string& prefix);
// The value of an attribute from the text after its "=": the text inside
// its double quotes, trimmed; "" for an unquoted or unclosed value.
std::string unquote_value(const std::string& text);
// Up to three numbers separated by `separator` (" " or ",").
CPoint3d parse_xyz(const std::string& text, const std::string& separator);

// ---- attribute getters --------------------------------------------------------

int get_id_attribute(const std::string& line);
int get_count_attribute(const std::string& line);
int get_index_attribute(const std::string& line);
std::string get_name_attribute(const std::string& line);
std::string get_value_attribute(const std::string& line);
double get_width_attribute(const std::string& line);
double get_height_attribute(const std::string& line);
CPoint3d get_point_attribute(const std::string& name, const std::string& line);
int get_front_material_attribute(const std::string& line);
int get_back_material_attribute(const std::string& line);
int get_layer_attribute(const std::string& line);
double get_double_attribute(const std::string& name, const std::string& line);
bool get_bool_attribute(const std::string& name, const std::string& line);

// ---- element getters ("<Tag>text</Tag>") --------------------------------------

int get_element_int(const std::string& line);
double get_element_double(const std::string& line);
std::string get_element_text(const std::string& line);
bool get_element_bool(const std::string& line);

// The colour of a "<Color> #rrggbb" line (six hexadecimal digits at most).
int get_color_element(const std::string& line);
