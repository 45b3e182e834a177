/*
 * Checks input before it is used: readBounded tests type and size before reading and the size
 * again afterwards, while wholeNumber and plainName judge text already in memory.
 */
#include "util/FileText.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

int FileText::readBounded(const std::string& path, long max, std::string& text) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? -1 : -2;
    if (!S_ISREG(st.st_mode) || st.st_size > max) return -2;
    std::ifstream in(path, std::ios::binary);
    if (!in) return -2;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    // The file may have grown since the stat.
    return static_cast<long>(text.size()) > max ? -2 : 0;
}

bool FileText::wholeNumber(const std::string& t, long long lo, long long hi, long long& out) {
    if (t.empty()) return false;
    // strtoll reports overflow through errno but never resets it, so a stale value would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    // Leading blanks and a sign pass, trailing characters do not: " 7" gives 7, "7 " fails and
    // leaves out unchanged.
    if (errno != 0 || end == t.c_str() || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool FileText::plainName(const string& name) {
    const std::string n(name.data(), name.length());
    if (n.empty() || n == "." || n == "..") return false;
    return n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}
