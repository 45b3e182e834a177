/*
 * Sets up the log a daemon or command prints to and supplies the time stamp for its lines.
 * initialize opens the file, installs it as output, turns the flag text into a mask and finally
 * switches stamping on; until then prefix adds nothing.
 */
#include "util/QvPrinter.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/PrinterToFile.h"

QvPrinter::QvPrinter(PrinterObj* out, uint64_t flags) : Printer(out, flags) {}

int QvPrinter::initialize(int, const DaemonLog& log) {
    if (log._file_name.empty()) return -1;
    auto* file = new PrinterToFile(log._file_name.data(), log._truncate ? "w" : "a");
    // Checked before setOutput, so a failed open changes nothing in the printer.
    if (!file->get_fp()) {
        delete file;
        return -1;
    }
    file->setMaxSize(log._max > 0 ? log._max : 0);
    setOutput(file);
    setDebugFlags(D_ALWAYS | flagsFromNames(log._debug_flags.data()));
    setBufferSize(log._max_buffer_log);
    stamp.store(true);
    return 0;
}

namespace {
struct FlagName {
    const char* name;
    uint64_t bit;
};
const FlagName kFlagNames[] = {
    {"D_ALWAYS", D_ALWAYS},   {"D_THREAD", D_THREAD},
    {"D_LOCK", D_LOCK},       {"D_LOCKING", D_LOCK},
    {"D_FAIRSHARE_TRACE", D_FULLDEBUG},
    {"D_REFCOUNT", D_REFCOUNT}, {"D_LOCKLOG", D_LOCKLOG},
};
}  // namespace

uint64_t QvPrinter::flagsFromNames(const char* names) {
    uint64_t mask = 0;
    if (!names) return mask;
    string all(names);
    const char* p = all.data();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\n') ++p;
        const char* b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '\n') ++p;
        // Only separators were left before the end of the text.
        if (p == b) break;
        string word(b, static_cast<int>(p - b));
        if (word[0] >= '0' && word[0] <= '9') {
            char* end = nullptr;
            // Base 0 accepts hex, octal and decimal: \"0x20\" gives 32 and \"010\" gives 8. A word
            // with trailing characters, such as \"12ab\", adds no bits.
            unsigned long long v = std::strtoull(word.data(), &end, 0);
            if (end && *end == '\0') mask |= v;
            continue;
        }
        for (const FlagName& f : kFlagNames)
            if (strcasecmp(word.data(), f.name) == 0) mask |= f.bit;
    }
    return mask;
}

namespace {
// The stamp of the current second, per thread: the local time conversion
// takes the C library's lock, once per line otherwise.
struct Stamp {
    // No real clock reading is expected to equal -1, so a thread's first line does the conversion.
    time_t second = -1;
    int length = 0;
    char text[32];
};
thread_local Stamp t_stamp;
}  // namespace

int QvPrinter::prefix(char* out, int room) {
    if (!stamp.load()) return 0;
    Stamp& st = t_stamp;
    const time_t now = time(nullptr);
    if (now != st.second) {
        struct tm tm;
        localtime_r(&now, &tm);
        st.length = static_cast<int>(strftime(st.text, sizeof st.text, "%m/%d %H:%M:%S ", &tm));
        st.second = now;
    }
    // The stamp is 15 characters, so it needs a room of at least 16; with less it is left out
    // whole rather than cut. No NUL is written after it.
    if (st.length >= room) return 0;
    std::memcpy(out, st.text, static_cast<size_t>(st.length));
    return st.length;
}
