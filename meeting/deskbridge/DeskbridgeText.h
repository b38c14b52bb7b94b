// Small text helpers of the desktop-sharing service.
#pragma once
#include <string>

// printf into a string; the format is always one of the service's own texts.
std::string DbFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// True when the text holds a control character (below 0x20, or DEL), which
// must never reach a request line.
bool DbHasControlCharacter(const char* text);
// The text with '&', CR and LF turned into blanks, so that it cannot add
// pairs or lines to a reply.
std::string DbNeutralizeReplyValue(const std::string& text);
// The leading decimal integer of a text, 0 when there is none (as the
// client's own parsing reads numbers); out of range, INT_MAX or INT_MIN.
int DbIntValue(const char* text);
// True when the whole text is a decimal number; its value goes to `value`.
bool DbParseDecimal(const char* text, long* value);
