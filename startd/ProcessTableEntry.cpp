/*
 * Holds one process of the snapshot: its ids, a label, its user's name and, on request, its usage.
 * GetStatus and GetProcName fill an entry from a _ProcInfo and remember its address, and get_usage
 * later turns the tick counts found there into two allocated structures owned by the entry. User
 * names come through idtouser, which keeps a small cache shared by all entries, so that a walk
 * over many processes does not query the password database for each one.
 */
#include "startd/ProcessTableEntry.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

constexpr int CacheSize = 10;

// uids and names are parallel arrays with the newest entry at index 0; only the first count of
// them are valid. The process's own user and the admin user are kept apart and never drop out.
struct UserCache {
    bool started = false;
    uid_t own_uid = 0;
    std::string own_name;
    bool own_known = false;
    bool admin_set = false;
    uid_t admin_uid = 0;
    std::string admin_name;
    int count = 0;
    uid_t uids[CacheSize] = {};
    std::string names[CacheSize];
};

UserCache& cache() {
    // One object serves the whole process and no lock is taken around it here, so callers must not
    // look up names from two threads at once.
    static UserCache c;
    return c;
}

// The name of a uid from the password database; false when it has none.
bool lookup(uid_t uid, std::string& name) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[128];
    // getpwuid_r returns 0 with found left null when the uid has no entry, so both are tested. A
    // record too long for buf is an error and also counts as no name.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr || found->pw_name == nullptr)
        return false;
    // pw_name points into buf, so the text is copied before the function returns.
    name = found->pw_name;
    return true;
}

rusage64* timesOf(int64_t ut, int64_t st, uint64_t minflt, uint64_t majflt, uint64_t nswap) {
    // calloc leaves the fields not set below at 0, and free_node releases the block with
    // std::free.
    auto* r = static_cast<rusage64*>(std::calloc(1, sizeof(rusage64)));
    if (r == nullptr) {
        dprintfx(D_ALWAYS, "WALK_TREE: Unable to malloc %d bytes for rusage64 structure\n",
                 static_cast<int>(sizeof(rusage64)));
        return nullptr;
    }
    static const int64_t tck = [] {
        long t = sysconf(_SC_CLK_TCK);
        return static_cast<int64_t>(t > 0 ? t : 100);
    }();
    // Splits ticks into seconds and microseconds. At 100 ticks a second, 250 ticks give 2 seconds
    // and 50 * 10000 = 500000 microseconds.
    r->ru_utime = {ut / tck, (ut % tck) * (1000000 / tck)};
    r->ru_stime = {st / tck, (st % tck) * (1000000 / tck)};
    r->ru_minflt = static_cast<int64_t>(minflt);
    r->ru_majflt = static_cast<int64_t>(majflt);
    r->ru_nswap = static_cast<int64_t>(nswap);
    return r;
}

}  // namespace

ProcessTableEntry::~ProcessTableEntry() { free_node(); }

// The assignment frees ru and cru first, so both must already be null when it runs on a new
// object.
ProcessTableEntry::ProcessTableEntry(ProcessTableEntry&& o) noexcept { *this = std::move(o); }

ProcessTableEntry& ProcessTableEntry::operator=(ProcessTableEntry&& o) noexcept {
    if (this == &o) return *this;
    free_node();
    pid = o.pid;
    ppid = o.ppid;
    std::memcpy(label, o.label, sizeof label);
    std::memcpy(uname, o.uname, sizeof uname);
    null = o.null;
    uid = o.uid;
    proc = o.proc;
    ru = o.ru;
    cru = o.cru;
    // Ownership moves with the pointers; if the source kept them, both destructors would free the
    // same blocks. proc is not owned and is simply copied.
    o.ru = o.cru = nullptr;
    return *this;
}

void ProcessTableEntry::clear() {
    free_node();
    pid = ppid = null = uid = 0;
    label[0] = '\0';
    uname[0] = '\0';
    // Without proc, get_usage leaves ru and cru null until GetProcName sets it again.
    proc = nullptr;
}

int ProcessTableEntry::GetStatus(_ProcInfo* p) {
    pid = p->pi_pid;
    ppid = p->pi_ppid;
    return 1;
}

void ProcessTableEntry::GetProcName(_ProcInfo* p) {
    proc = p;
    uid = static_cast<int>(p->pi_uid);
    std::strncpy(uname, idtouser(p->pi_uid), sizeof uname - 1);
    // strncpy writes no terminator when the name fills the space, so a long name is cut and ended
    // here.
    uname[sizeof uname - 1] = '\0';
    // Tested first, so a zombie gets this label whatever its pid.
    if (p->pi_state == 'Z') {
        std::strcpy(label, "*zombie*");
    } else if (p->pi_pid == 0) {
        std::strcpy(label, "*kernel*");
    } else {
        SetProcName(p);
    }
}

void ProcessTableEntry::SetProcName(_ProcInfo* p) {
    // pi_comm always ends within its 16 bytes.
    std::memcpy(label, p->pi_comm, sizeof p->pi_comm);
    // Lands at index 16, so label needs at least 17 bytes.
    label[sizeof p->pi_comm] = '\0';
}

void ProcessTableEntry::resetUserCache() {
    UserCache& c = cache();
    // Also forgets the admin user and makes the next idtouser look up the process's own user
    // again.
    c = UserCache{};
}

std::vector<unsigned> ProcessTableEntry::cachedUids() {
    UserCache& c = cache();
    return std::vector<unsigned>(c.uids, c.uids + c.count);
}

void ProcessTableEntry::adminUser(uid_t u, const char* name) {
    UserCache& c = cache();
    // A null name switches the admin entry off.
    c.admin_set = name != nullptr;
    c.admin_uid = u;
    c.admin_name = name != nullptr ? name : "";
}

// Goes from the fixed names to the own user, the admin user, the cache and last the password
// database. The pointer may refer to text inside the cache, which a later call can move or
// overwrite, so GetProcName copies it at once.
const char* ProcessTableEntry::idtouser(unsigned u) {
    UserCache& c = cache();
    if (!c.started) {
        c.started = true;
        c.count = 0;
        c.own_uid = getuid();
        c.own_known = lookup(c.own_uid, c.own_name);
        if (!c.own_known) return "";
    }
    const uid_t id = static_cast<uid_t>(u);
    if (id == 0) return "root";
    if (id == 1) return "init";
    if (id == 2) return "swapper";
    if (c.own_known && id == c.own_uid) return c.own_name.c_str();
    if (c.admin_set && id == c.admin_uid) return c.admin_name.c_str();
    for (int i = 0; i < c.count; ++i)
        if (c.uids[i] == id) return c.names[i].c_str();
    std::string name;
    // A miss is not cached, so the next process with the same uid asks the database again.
    if (!lookup(id, name)) return "";
    // Newest first; the oldest drops out.
    const int keep = c.count < CacheSize ? c.count : CacheSize - 1;
    // Runs from the back so that nothing is overwritten before it has moved. With 10 names keep is
    // 9: index 8 moves to 9, replacing the oldest, and so on down to 0 moving to 1. A cache hit
    // does not reorder, so age means time of insertion.
    for (int i = keep; i > 0; --i) {
        c.uids[i] = c.uids[i - 1];
        c.names[i] = std::move(c.names[i - 1]);
    }
    c.uids[0] = id;
    c.names[0] = std::move(name);
    if (c.count < CacheSize) ++c.count;
    return c.names[0].c_str();
}

void ProcessTableEntry::get_usage() {
    // Frees the result of an earlier call, so repeated calls neither leak nor keep scaled values.
    free_node();
    if (proc == nullptr) return;
    ru = timesOf(proc->utime, proc->stime, proc->minflt, proc->majflt, proc->nswap);
    cru = timesOf(proc->cutime, proc->cstime, proc->cminflt, proc->cmajflt, proc->cnswap);
}

int ProcessTableEntry::free_node() {
    std::free(ru);
    std::free(cru);
    // Nulling both makes a second call harmless, as when freeNodes runs before the destructor.
    ru = cru = nullptr;
    return 0;
}
