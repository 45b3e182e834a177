#include "util/QvError.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "util/dprintf.h"

QvError::QvError(Severity severity, const char* format, ...) : severity_(severity) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n > 0) {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        message_ = text.data();
    }
    va_end(again);
}

void QvError::explain(uint64_t flags) const { dprintfx(flags, "%s", message_.data()); }
