/*
 * Formats in two passes, one to measure the text and one to write it.
 */
#include "util/AppendFormatted.h"

#include <cstdio>

void appendFormatted(std::string& out, const char* format, va_list ap) {
    if (format == nullptr) return;
    va_list again;
    // The measuring pass uses up ap, so the writing pass needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    if (n > 0) {
        const size_t at = out.size();
        // Leaves room for the terminator that vsnprintf writes, which the second resize drops.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}
