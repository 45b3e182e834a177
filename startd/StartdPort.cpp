// The Linux reader of the process table: every /proc/<pid>/stat under the
// system prefix.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "startd/ProcessTable.h"
#include "util/DebugFlags.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

namespace {

constexpr unsigned long long D_JITTER = 0x20000ULL;
constexpr unsigned long long D_PROCFS = 0x8020000000ULL;
constexpr size_t StatBytes = 1023;

bool processName(const char* n) {
    if (n[0] >= '0' && n[0] <= '9') return true;
    return n[0] == '.' && n[1] >= '0' && n[1] <= '9';
}

// Where the fields after the command name begin: past the last ')' of the
// text (a name may hold blanks, parentheses and even newlines); null when
// the text has none.
const char* afterName(const char* text) { return std::strrchr(text, ')'); }

int64_t signedField(const char* f) { return std::strtoll(f, nullptr, 10); }
uint64_t unsignedField(const char* f) {
    // A junk sign is no huge count.
    if (*f == '-') return 0;
    return std::strtoull(f, nullptr, 10);
}

// Leaves the reader's every exit traced.
struct JitterTrace {
    const char* fn;
    explicit JitterTrace(const char* f) : fn(f) { dprintfx(D_JITTER, "OS_JITTER: Enter %s\n", fn); }
    ~JitterTrace() { dprintfx(D_JITTER, "OS_JITTER: Leave %s\n", fn); }
};

struct DirCloser {
    DIR* d;
    ~DirCloser() {
        if (d != nullptr) closedir(d);
    }
};

}  // namespace

int ProcessTable::statFieldCount(const char* text) {
    if (text == nullptr || *text == '\0') return 1;
    // The command name counts as one field whatever it holds.
    const char* from = text;
    int count = 1;
    if (const char* close = afterName(text)) {
        from = close;
        count = 2;
    }
    for (const char* c = from; *c != '\0' && *c != '\n'; ++c)
        if (*c == ' ') ++count;
    return count;
}

void ProcessTable::setFieldsFromStat(_ProcInfo& p, const char* text) {
    p.pi_pid = static_cast<int32_t>(std::strtol(text, nullptr, 10));
    const char* open = std::strchr(text, '(');
    const char* close = afterName(text);
    if (open != nullptr && close != nullptr && close > open) {
        size_t n = static_cast<size_t>(close - open - 1);
        if (n > sizeof p.pi_comm - 1) n = sizeof p.pi_comm - 1;
        std::memcpy(p.pi_comm, open + 1, n);
        p.pi_comm[n] = '\0';
    } else {
        p.pi_comm[0] = '\0';
    }
    if (close == nullptr) return;
    // Field 3 follows the blank after the name.
    int field = 2;
    for (const char* c = close; *c != '\0' && *c != '\n'; ++c) {
        if (*c != ' ') continue;
        ++field;
        const char* f = c + 1;
        switch (field) {
        case 3: p.pi_state = (*f != '\0' && *f != '\n') ? *f : '\0'; break;
        case 4: p.pi_ppid = static_cast<int32_t>(std::strtol(f, nullptr, 10)); break;
        case 9: p.pi_flags = unsignedField(f); break;
        case 10: p.minflt = unsignedField(f); break;
        case 12: p.majflt = unsignedField(f); break;
        case 14: p.utime = signedField(f); break;
        case 15: p.stime = signedField(f); break;
        case 16: p.cutime = signedField(f); break;
        case 17: p.cstime = signedField(f); break;
        case 36: p.nswap = unsignedField(f); return;
        default: break;
        }
    }
}

int ProcessTable::GetProcInfo() {
    static const char* fn = "int ProcessTable::GetProcInfo()";
    NumProcs = 0;
    ++reads_;
    JitterTrace jt(fn);
    const string root = SysRoot::path("/proc");
    DirCloser dir{opendir(root.data())};
    if (dir.d == nullptr) {
        dprintfx(D_PROCFS, "Cannot open /proc directory.\n");
        return 0;
    }
    char path[512];
    char text[StatBytes + 1];
    while (struct dirent* ent = readdir(dir.d)) {
        if (!processName(ent->d_name)) continue;
        // Opened below the directory already open: the prefix is not looked
        // up again for every process.
        snprintf(path, sizeof path, "%s/stat", ent->d_name);
        const int fd = openat(dirfd(dir.d), path, O_RDONLY | O_CLOEXEC);
        // The full path, for the messages only.
        auto full = [&] {
            snprintf(path, sizeof path, "%s/%s/stat", root.data(), ent->d_name);
            return path;
        };
        if (fd < 0) {
            // Ended since the listing: not part of this snapshot.
            if (errno == ENOENT || errno == ESRCH) continue;
            dprintfx(D_PROCFS, "Cannot open %s file.\n", full());
            return 0;
        }
        ssize_t got;
        do {
            got = read(fd, text, StatBytes);
        } while (got < 0 && errno == EINTR);
        const int err = errno;
        close(fd);
        if (got < 0 && err == ESRCH) continue;
        if (got <= 0) {
            dprintfx(D_PROCFS, "Unable to read the %s file.\n", full());
            return 0;
        }
        text[got] = '\0';
        const int fields = statFieldCount(text);
        if (fields < StatFields) {
            dprintfx(D_PROCFS, "Error: file %s has only %d item(s) instead of %d.\n", full(), fields, StatFields);
            return 0;
        }
        _ProcInfo& p = Proc[static_cast<size_t>(NumProcs)];
        p = _ProcInfo{};
        setFieldsFromStat(p, text);
        if (NumProcs == MaxProcs - 1) {
            const int grown = MaxProcs + GrowBy;
            dprintfx(D_ALWAYS, "Allocating ProcInfo Table for %d processes.\n", grown);
            _ProcInfo* bigger = new (std::nothrow) _ProcInfo[static_cast<size_t>(grown)]();
            if (bigger == nullptr) {
                dprintfx(D_PROCFS, "GetProcInfo: Unable to allocate %d entries for ProcInfo array\n", grown);
                return 0;
            }
            std::memcpy(bigger, Proc.get(), sizeof(_ProcInfo) * static_cast<size_t>(MaxProcs));
            Proc.reset(bigger);
            MaxProcs = grown;
        }
        ++NumProcs;
    }
    return 1;
}
