/*
 * Takes a line through the flag test, the formatting and emit, which keeps a copy in the log
 * buffer and hands the line to the output object. defLock guards the default printer and the copy
 * of its mask, mtx the output object, and bufferMtx the buffered lines. Code that needs both of
 * the last two takes mtx first, as dumpLogsToFile does; emit lets go of bufferMtx before it takes
 * mtx.
 */
#include "util/Printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "util/Catalog.h"
#include "util/PrinterObj.h"
#include "util/PrinterToFile.h"
#include "util/QuickFormat.h"
#include "util/String.h"
#include "util/dprintf.h"

namespace {

// Never destroyed: threads may still print while the process exits.
std::shared_mutex& defLock() {
    static auto* m = new std::shared_mutex;
    return *m;
}
std::atomic<Printer*> g_default{nullptr};
// The default printer's mask as well, changed under the exclusive lock with
// the printer or its mask: a flag test takes no lock.
std::atomic<uint64_t> g_default_flags{0};

}  // namespace

Printer::Printer(PrinterObj* o, uint64_t f) : out(o), flags(f) {
    if (out) out->get_ref("Printer::Printer");
}

Printer::~Printer() {
    if (out) out->rel_ref("Printer::~Printer");
}

Printer* Printer::defPrinter() { return g_default.load(); }

void Printer::setDefPrinter(Printer* p) {
    // The new reference comes before the old one is dropped, so installing the current printer
    // again cannot free it: its count goes from 1 to 2 and back to 1.
    if (p) p->get_ref("Printer::setDefPrinter");
    Printer* old;
    {
        std::unique_lock<std::shared_mutex> g(defLock());
        old = g_default.exchange(p);
        g_default_flags.store(p ? p->debugFlags() : 0, std::memory_order_relaxed);
    }
    // Dropped outside the lock, since this may be the last reference and destroy the printer.
    if (old) old->rel_ref("Printer::setDefPrinter");
}

Printer* Printer::acquireDefPrinter() {
    // Holds off setDefPrinter between the load and get_ref; otherwise the printer could be
    // released in that gap.
    std::shared_lock<std::shared_mutex> g(defLock());
    Printer* p = g_default.load();
    if (p) p->get_ref("Printer::acquireDefPrinter");
    return p;
}

Printer* Printer::acquireDefPrinterFor(uint64_t lineFlags, bool& haveDefault) {
    // While the shared lock is held the slot's own reference keeps its printer.
    std::shared_lock<std::shared_mutex> g(defLock());
    Printer* p = g_default.load();
    haveDefault = p != nullptr;
    if (!p || !p->wants(lineFlags)) return nullptr;
    p->get_ref("Printer::acquireDefPrinterFor");
    return p;
}

bool Printer::defFlagIsSet(uint64_t f) { return (g_default_flags.load(std::memory_order_relaxed) & f) != 0; }

void Printer::setDebugFlags(uint64_t f) {
    // Keeps the comparison and the store together against setDefPrinter, so the copied mask cannot
    // end up being that of a printer just replaced.
    std::unique_lock<std::shared_mutex> g(defLock());
    flags.store(f, std::memory_order_relaxed);
    if (g_default.load() == this) g_default_flags.store(f, std::memory_order_relaxed);
}

int Printer::catalog(const char* name, const char* program, int) {
    if (program && *program) dprintf_set_command(program);
    return Catalog::open(name) ? 0 : -1;
}

void Printer::setOutput(PrinterObj* o) {
    // Same order as in setDefPrinter: take the new reference, swap under the lock, release the old
    // one after it.
    if (o) o->get_ref("Printer::setOutput");
    PrinterObj* old;
    {
        std::lock_guard<std::recursive_mutex> g(mtx);
        old = out;
        out = o;
    }
    if (old) old->rel_ref("Printer::setOutput");
}

bool Printer::wants(uint64_t lineFlags) const {
    // The log buffer takes every category, so with one set even a line the mask rejects has to be
    // formatted.
    if (bufferMax.load() > 0) return true;
    return enabled.load() && (lineFlags & ~D_CATALOG & debugFlags()) != 0;
}

int Printer::prefix(char*, int) { return 0; }

int Printer::vprint(uint64_t lineFlags, const char* fmt, va_list ap) {
    if (!fmt || !wants(lineFlags)) return 0;
    // Most lines are formatted once, after the prefix, into this buffer and
    // go from there to the log buffer or the output without another copy.
    char small[512];
    // An override must answer a length from 0 to below the size of small; room and the offsets
    // below rest on it.
    const int pre = prefix(small, static_cast<int>(sizeof small));
    const size_t room = sizeof small - static_cast<size_t>(pre);
    va_list ap2;
    // A va_list that has been walked cannot be used again, so each formatting attempt gets its own
    // copy of ap.
    va_copy(ap2, ap);
    // vsnprintf's own parsing was most of a line's cost.
    int n = quickFormat(small + pre, room, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        va_copy(ap2, ap);
        n = std::vsnprintf(small + pre, room, fmt, ap2);
        va_end(ap2);
    }
    if (n < 0) return 0;
    // n leaves out the terminator, so n equal to room already means a lost character: without a
    // prefix 511 characters fit and 512 go on to the heap.
    if (static_cast<size_t>(n) < room) return emit(lineFlags, small, static_cast<size_t>(pre + n));
    // Whatever a caller passed in (a peer's huge string among it), a line
    // stays bounded and says how long it was.
    const bool cut = n > MaxLineLength;
    std::string big(small, static_cast<size_t>(pre));
    // The extra byte is for the terminator vsnprintf writes, and pop_back removes it again. With
    // no prefix and n = 70000, big gets 65537 bytes, keeps 65536 characters and then takes "...
    // (70000 bytes)" and a newline, as the cut lost the text's own.
    big.resize(static_cast<size_t>(pre) + static_cast<size_t>(cut ? MaxLineLength : n) + 1);
    va_copy(ap2, ap);
    std::vsnprintf(big.data() + pre, big.size() - static_cast<size_t>(pre), fmt, ap2);
    va_end(ap2);
    big.pop_back();
    if (cut) big += "... (" + std::to_string(n) + " bytes)\n";
    return emit(lineFlags, big.data(), big.size());
}

// The text is copied as it stands, so a '%' in it is no conversion. emit takes a length, so no
// terminator is stored.
int Printer::print(uint64_t lineFlags, const char* text) {
    if (!text || !wants(lineFlags)) return 0;
    const size_t n = std::strlen(text);
    char small[512];
    const int pre = prefix(small, static_cast<int>(sizeof small));
    if (n < sizeof small - static_cast<size_t>(pre)) {
        std::memcpy(small + pre, text, n);
        return emit(lineFlags, small, static_cast<size_t>(pre) + n);
    }
    std::string line(small, static_cast<size_t>(pre));
    if (n > static_cast<size_t>(MaxLineLength)) {
        line.append(text, static_cast<size_t>(MaxLineLength));
        line += "... (" + std::to_string(n) + " bytes)\n";
    } else {
        line.append(text, n);
    }
    return emit(lineFlags, line.data(), line.size());
}

int Printer::emit(uint64_t lineFlags, const char* text, size_t n) {
    if (bufferMax.load() > 0) {
        std::lock_guard<std::mutex> b(bufferMtx);
        // Read again under the lock, because setBufferSize may have turned the buffer off since
        // the test above.
        const long max = bufferMax.load();
        if (max > 0) {
            const long len = static_cast<long>(n);
            // With max 100, 90 bytes buffered and a new line of 20, an oldest line of 30 goes: 90
            // - 30 + 20 = 80.
            if (buffered + len > max && !buffer.empty()) {
                // A full buffer drops its oldest line first anyway: the new
                // line takes that line's storage instead of a fresh one.
                std::string kept = std::move(buffer.front());
                buffer.pop_front();
                buffered -= static_cast<long>(kept.size());
                kept.assign(text, n);
                buffer.push_back(std::move(kept));
            } else {
                buffer.emplace_back(text, n);
            }
            buffered += len;
            // One dropped line may not be enough. A line longer than max pushes out everything,
            // itself included.
            while (buffered > max && !buffer.empty()) {
                buffered -= static_cast<long>(buffer.front().size());
                buffer.pop_front();
            }
        }
    }
    // wants may have said yes only for the buffer, so the mask decides again here; a line that was
    // just buffered answers 0.
    bool meets = enabled.load() && (lineFlags & ~D_CATALOG & debugFlags()) != 0;
    if (!meets) return 0;
    std::lock_guard<std::recursive_mutex> g(mtx);
    if (!out) return 0;
    int rc = out->dprintfx(new string(text, static_cast<int>(n)));
    return rc > 0 ? rc : 0;
}

void Printer::disablePrint() {
    // Waits out a write in progress, so the output's own disablePrint comes after that line.
    std::lock_guard<std::recursive_mutex> g(mtx);
    enabled.store(false);
    if (out) out->disablePrint();
}

void Printer::enablePrint() { enabled.store(true); }

void Printer::setBufferSize(int bytes) {
    std::lock_guard<std::mutex> b(bufferMtx);
    // A smaller size does not trim at once; the next emit drops old lines until the rest fits.
    bufferMax.store(bytes > 0 ? bytes : 0);
    if (bytes <= 0) {
        buffer.clear();
        buffered = 0;
    }
}

int Printer::dumpLogsToFile() {
    // Held to the end, so the output cannot be replaced while its file name is used.
    std::lock_guard<std::recursive_mutex> g(mtx);
    std::lock_guard<std::mutex> b(bufferMtx);
    if (bufferMax.load() <= 0) return -3;
    if (buffer.empty()) return -4;
    auto* file = dynamic_cast<PrinterToFile*>(out);
    if (!file || file->fileName().empty()) return -1;
    string dump = file->fileName() + ".dump";
    int fd = ::open(dump.data(), O_WRONLY | O_CREAT | O_APPEND, PrinterToFile::LogFileMode);
    FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!f) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    bool ok = true;
    for (const std::string& l : buffer)
        ok = ok && std::fwrite(l.data(), 1, l.size(), f) == l.size();
    // fclose stands first so that the file is closed even after a failed write; it also reports
    // errors of the final flush. On failure the lines stay buffered for another try.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return -1;
    buffer.clear();
    buffered = 0;
    return 0;
}
