/*
 * The overloads find the length of their argument and leave the cutting to the first one.
 */
#include "util/LogText.h"

#include <cstring>

#include "util/String.h"

std::string logText(const char* s, size_t n) {
    if (s == nullptr) return std::string();
    if (n <= MaxLoggedText) return std::string(s, n);
    // A text of 300 bytes gives its first 256, then "... (300 bytes)".
    return std::string(s, MaxLoggedText) + "... (" + std::to_string(n) + " bytes)";
}

std::string logText(const char* s) { return s ? logText(s, std::strlen(s)) : std::string(); }

std::string logText(const string& s) { return logText(s.data(), static_cast<size_t>(s.length())); }

std::string logText(const std::string& s) { return logText(s.data(), s.size()); }
