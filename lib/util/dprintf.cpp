/*
 * Formats messages and passes them to the default printer, or to standard error when there is none
 * and D_ALWAYS is set. dprintfx wraps its arguments in a va_list for vdprintfx, which looks for a
 * printer first, so a dropped message costs no catalog lookup. takeFormat must run before the
 * arguments are formatted, since it consumes the format and catalog numbers ahead of them. The
 * program name is kept apart, read without a lock and replaced under one.
 */
#include "util/dprintf.h"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "util/Catalog.h"
#include "util/Printer.h"
#include "util/String.h"

namespace {

// Set once or twice in a process's life; replaced names are kept so that a
// pointer handed out earlier stays valid.
std::atomic<const char*> g_command{nullptr};
std::mutex g_commandLock;
std::vector<std::unique_ptr<char[]>>* g_oldCommands = nullptr;

struct Message {
    uint64_t flags;
    const char* fmt;
};

// Takes the catalog arguments off ap when the flags say so.
Message takeFormat(uint64_t flags, va_list& ap) {
    Message m{flags, nullptr};
    if (flags & D_CATALOG) {
        int set = va_arg(ap, int);
        int number = va_arg(ap, int);
        const char* def = va_arg(ap, const char*);
        m.fmt = Catalog::text(set, number, def);
    } else {
        m.fmt = va_arg(ap, const char*);
    }
    return m;
}

void formatTo(std::string& out, const char* fmt, va_list ap) {
    out.clear();
    if (!fmt) return;
    char small[512];
    va_list ap2;
    // A va_list can be walked only once, and a long text needs two passes, so each pass gets a
    // copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap2);
    va_end(ap2);
    if (n < 0) return;
    // 511 characters still fit with the NUL; at 512 the text is formatted again into a string of
    // 513 bytes.
    if (n < static_cast<int>(sizeof small)) {
        out.assign(small, static_cast<size_t>(n));
        return;
    }
    out.resize(static_cast<size_t>(n) + 1);
    va_copy(ap2, ap);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    va_end(ap2);
    // Cuts off the NUL that vsnprintf wrote as the last byte.
    out.resize(static_cast<size_t>(n));
}

}  // namespace

void vdprintfx(uint64_t flags, va_list ap) {
    va_list args;
    va_copy(args, ap);
    bool haveDefault = false;
    Printer* p = Printer::acquireDefPrinterFor(flags, haveDefault);
    if (p) {
        Message m = takeFormat(flags, args);
        p->vprint(flags, m.fmt, args);
        p->rel_ref("vdprintfx");
    } else if (!haveDefault && (flags & D_ALWAYS)) {
        // No printer yet (or any more): errors still reach the terminal.
        Message m = takeFormat(flags, args);
        std::string text;
        formatTo(text, m.fmt, args);
        std::fputs(text.c_str(), stderr);
    }
    va_end(args);
}

void dprintfx(uint64_t flags, ...) {
    va_list ap;
    va_start(ap, flags);
    vdprintfx(flags, ap);
    va_end(ap);
}

int dprintf_flag_is_set(uint64_t flag) { return Printer::defFlagIsSet(flag) ? 1 : 0; }

int dprintfToBuf(string& buf, uint64_t flags, ...) {
    va_list ap;
    va_start(ap, flags);
    Message m = takeFormat(flags, ap);
    std::string text;
    formatTo(text, m.fmt, ap);
    va_end(ap);
    buf.assign(text.data(), static_cast<int>(text.size()));
    return buf.length();
}

const char* dprintf_command() {
    const char* c = g_command.load();
    return c ? c : program_invocation_short_name;
}

void dprintf_set_command(const char* name) {
    if (!name) return;
    std::lock_guard<std::mutex> g(g_commandLock);
    const char* cur = g_command.load();
    // Setting the same name again stores nothing, so repeated calls do not grow g_oldCommands.
    if (cur && std::strcmp(cur, name) == 0) return;
    size_t n = std::strlen(name) + 1;
    auto copy = std::make_unique<char[]>(n);
    std::memcpy(copy.get(), name, n);
    g_command.store(copy.get());
    // The vector is never deleted, so names stay readable even while static objects are destroyed.
    // Growing it moves the owners, not the arrays.
    if (!g_oldCommands) g_oldCommands = new std::vector<std::unique_ptr<char[]>>;
    g_oldCommands->push_back(std::move(copy));
}
