#pragma once
// Text that came from a peer, for a log line: whole up to MaxLoggedText
// bytes, else its first MaxLoggedText bytes followed by "... (N bytes)", so
// a peer's huge string adds a short line and the log still tells its size.
#include <cstddef>
#include <string>

class string;

constexpr size_t MaxLoggedText = 256;

std::string logText(const char* s, size_t n);
std::string logText(const char* s);
std::string logText(const string& s);
std::string logText(const std::string& s);
