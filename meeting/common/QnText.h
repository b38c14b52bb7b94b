// Small helpers for the plain character buffers of the meeting modules.
#pragma once
#include <cstddef>

// A new copy of the text (free with delete[]); null for a null text.
char* QnNewText(const char* text);
// Copies at most size-1 characters into the buffer and terminates it; a null
// text copies as an empty one. Nothing for a null buffer or a size of 0.
void QnCopyBounded(char* buffer, size_t size, const char* text);
// True when the n characters at `a` are the text `b`, ASCII letters folded.
bool QnEqualNoCase(const char* a, size_t n, const char* b);
// True when the two texts are equal, ASCII letters folded.
bool QnEqualNoCase(const char* a, const char* b);
