#include "config/parser/ConfigFileText.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int ConfigFileText::load(const char* path) {
    lines_.clear();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        size_t end = e;
        if (end > b && text[end - 1] == '\r') --end;
        lines_.emplace_back(text.data() + b, static_cast<int>(end - b));
        b = e + 1;
    }
    return 0;
}

string ConfigFileText::trim(const string& line) {
    string t(line);
    t.strip();
    return t;
}

bool ConfigFileText::isBlankOrComment(const string& trimmed) { return trimmed.empty() || trimmed[0] == '#'; }

bool ConfigFileText::isWord(const string& s) {
    if (s.empty()) return false;
    for (int i = 0; i < s.length(); ++i)
        if (std::isspace(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

bool ConfigFileText::splitKeyValue(const string& trimmed, string& key, string& value) {
    int eq = trimmed.find('=');
    if (eq < 0) return false;
    key = trimmed.substr(0, eq);
    key.strip();
    value = trimmed.substr(eq + 1);
    value.strip();
    return isWord(key);
}
