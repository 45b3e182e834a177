/*
 * Formats each problem once into a local buffer, then both stores and prints that text, so has()
 * searches the same words that were printed.
 */
#include "config/parser/ConfigDiagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/dprintf.h"

void ConfigDiagnostics::report(const char* file, int line, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // A longer message is cut to 1023 characters plus the ending NUL, in the kept item and in
    // print alike.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    list.push_back(Item{string(file), line, string(buf)});
    if (line > 0)
        dprintfx(D_ALWAYS, "%s:%d: %s\n", file ? file : "", line, buf);
    else
        dprintfx(D_ALWAYS, "%s: %s\n", file ? file : "", buf);
}

bool ConfigDiagnostics::has(const char* file, int line, const char* text) const {
    for (const Item& i : list)
        if (i.file == file && i.line == line && (!text || std::strstr(i.text.c_str(), text))) return true;
    return false;
}
