/*
 * Builds the text of a thrown error. Both constructors pass their arguments to format, which
 * measures the result, then prints it into a buffer of that size.
 */
#include "util/QvError.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "util/dprintf.h"

QvError::QvError(Severity severity, const char* fmt, ...) : severity_(severity) {
    va_list ap;
    va_start(ap, fmt);
    format(fmt, ap);
    va_end(ap);
}

QvError::QvError(Severity severity, int code, const char* fmt, ...) : severity_(severity), code_(code) {
    va_list ap;
    va_start(ap, fmt);
    format(fmt, ap);
    va_end(ap);
}

void QvError::format(const char* format, va_list ap) {
    va_list sizing;
    va_copy(sizing, ap);
    // The measuring pass uses up its argument list, hence the copy. An empty or failed result
    // leaves message_ empty.
    const int n = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (n > 0) {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, ap);
        message_ = text.data();
    }
}

void QvError::explain(string& buf) const { buf += message_; }

void QvError::explain(uint64_t flags) const { dprintfx(flags, "%s", message_.data()); }
