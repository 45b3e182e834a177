/*
 * Reads a whole file into one buffer and cuts it into lines that point into that buffer, so a
 * parser can trim and split them without copying. The spans hold good only while the object lives
 * and until the next load(). The string versions of the helpers mostly wrap the span versions and
 * copy the result out.
 */
#include "config/parser/ConfigFileText.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int ConfigFileText::Span::find(char c) const {
    // An empty span may have a null p, which memchr must not be given.
    const void* at = n > 0 ? std::memchr(p, c, static_cast<size_t>(n)) : nullptr;
    return at ? static_cast<int>(static_cast<const char*>(at) - p) : -1;
}

ConfigFileText::Span ConfigFileText::Span::trimmed() const {
    int b = 0, e = n;
    while (b < e && blank(p[b])) ++b;
    while (e > b && blank(p[e - 1])) --e;
    return Span{p + b, e - b};
}

int ConfigFileText::load(const char* path) {
    spans_.clear();
    lines_.clear();
    lines_made_ = false;
    text_.clear();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // One read for a regular file of a known size, then on to its end.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) text_.reserve(static_cast<size_t>(st.st_size) + 1);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            // close() may change errno, and the caller builds its message from it.
            errno = e;
            return -1;
        }
        if (n == 0) break;
        text_.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Spans are cut only now that text_ is complete, because an append could move the buffer under
    // them. "a\r\nb" gives "a" and "b"; a final newline adds no empty line after it.
    size_t b = 0;
    while (b < text_.size()) {
        size_t e = text_.find('\n', b);
        if (e == std::string::npos) e = text_.size();
        size_t end = e;
        if (end > b && text_[end - 1] == '\r') --end;
        spans_.push_back(Span{text_.data() + b, static_cast<int>(end - b)});
        b = e + 1;
    }
    return 0;
}

const std::vector<string>& ConfigFileText::lines() const {
    if (!lines_made_) {
        lines_.reserve(spans_.size());
        // Copied on the first call after a load and kept, so callers of spans() do not pay for it.
        for (const Span& s : spans_) lines_.emplace_back(s.p, s.n);
        lines_made_ = true;
    }
    return lines_;
}

string ConfigFileText::trim(const string& line) {
    string t(line);
    t.strip();
    return t;
}

bool ConfigFileText::isBlankOrComment(const string& trimmed) { return trimmed.empty() || trimmed[0] == '#'; }

bool ConfigFileText::isWord(const string& s) { return isWord(Span{s.data(), s.length()}); }

bool ConfigFileText::isWord(Span s) {
    if (s.empty()) return false;
    for (int i = 0; i < s.n; ++i)
        if (blank(s.p[i])) return false;
    return true;
}

bool ConfigFileText::splitKeyValue(const string& trimmed, string& key, string& value) {
    Span k, v;
    bool ok = splitKeyValue(Span{trimmed.data(), trimmed.length()}, k, v);
    // A null k.p means there was no "=", and key and value stay untouched. With a bad key, as in
    // "a b = c", both are filled in although the answer is false.
    if (k.p == nullptr) return false;
    key = k.text();
    value = v.text();
    return ok;
}

bool ConfigFileText::splitKeyValue(Span trimmed, Span& key, Span& value) {
    int eq = trimmed.find('=');
    if (eq < 0) {
        key = value = Span{};
        return false;
    }
    // Later "=" signs belong to the value: "A = B=C" gives "A" and "B=C".
    key = trimmed.sub(0, eq).trimmed();
    value = trimmed.from(eq + 1).trimmed();
    return isWord(key);
}
