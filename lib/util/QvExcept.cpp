/*
 * Formats the report in two passes, measuring and then printing, logs it with its origin, and ends
 * the process if asked.
 */
#include "util/QvExcept.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "util/dprintf.h"

void qvexcept(int exit_requested, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // An empty or failed format still yields one NUL, so the strlen below has a string to read.
    std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);

    const size_t len = std::strlen(text.data());
    // A newline is added only when the text lacks one, which keeps the origin on its own line.
    const bool ends_line = len > 0 && text[len - 1] == '\n';
    dprintfx(D_ALWAYS, "%s%s", text.data(), ends_line ? "" : "\n");
    dprintfx(D_ALWAYS, "Internal error reported at %s, line %d.%s\n", file ? file : "?", line,
             exit_requested ? " Exiting with code 1." : "");
    // The printers flush every line, so ending without exit handlers loses none.
    if (exit_requested) ::_exit(1);
}
