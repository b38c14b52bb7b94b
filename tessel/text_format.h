// printf-style formatting appended to a text, for the writers of the XML
// and scene files. The conversions those files use (%d %ld %u %x %s %c %g
// %f and their widths, precisions and the flags '-' and '0') are made with
// std::to_chars, which gives exactly the bytes of the C library's printf in
// the "C" locale; any other conversion goes to snprintf itself. NaN and
// infinity are left to snprintf too.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>

// Appends the formatted text to `out`.
void append_format(std::string& out, const char* format, va_list args);
void append_formatf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends v as "%.<precision>g" gives it.
void append_general(std::string& out, double v, int precision);
// Appends v as "%<width>.<precision>f" gives it.
void append_fixed(std::string& out, double v, int width, int precision);
// Writes v as "%.<precision>g" gives it to `out`, which has room for at
// least 40 bytes, for precisions up to 17; the count of bytes written.
size_t write_general(char* out, double v, int precision);
// Writes v as "%<width>.<precision>f" gives it to `out`, which has room
// for at least 64 bytes, for |v| below 1e14, widths up to 24 and
// precisions up to 4 (the text of a larger value may be longer: the caller
// takes append_fixed for those); the count of bytes written.
size_t write_fixed(char* out, double v, int width, int precision);
