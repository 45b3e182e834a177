/*
 * Logs an internal error with its source position and, when asked to, ends the process.
 */
#include "resmgr/QvExceptPlaceholder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "util/dprintf.h"

void qvexcept(int exit_requested, const char* file, int line, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    // Text beyond 1023 characters is cut, and the result is still terminated.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    dprintfx(D_ALWAYS, "%s\n", text);
    dprintfx(D_ALWAYS, "Internal error raised at %s line %d.\n", file, line);
    // _Exit runs no exit handlers or static destructors.
    if (exit_requested) std::_Exit(1);
}
