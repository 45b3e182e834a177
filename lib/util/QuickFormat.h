#pragma once
// A printf-style formatter for the conversions log lines mostly use, several
// times faster than vsnprintf: %s %c %d %i %u %x %X, with the length
// modifiers l, ll and z, %%, and the positional forms (%2$s). The output and
// the result are vsnprintf's: the full length, with at most room - 1 bytes
// written and a NUL after them when room > 0.
#include <cstdarg>
#include <cstddef>

// -1, with nothing taken from ap, when the format holds anything else (flags,
// a width or precision, another conversion, positional and plain forms mixed,
// more than QuickFormatMaxArgs conversions); the caller then uses vsnprintf.
constexpr int QuickFormatMaxArgs = 16;
int quickFormat(char* out, size_t room, const char* fmt, va_list ap);
