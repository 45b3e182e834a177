#pragma once
// Appends printf-style text of any length to a std::string.
#include <cstdarg>
#include <string>

void appendFormatted(std::string& out, const char* format, va_list ap);
