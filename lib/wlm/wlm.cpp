/*
 * Keeps classes of processes as control-group directories below one root directory per hierarchy,
 * on v1, v2 or a mix of both. wlm_initialize maps controllers to mount points, wlm_load makes the
 * roots, wlm_create_class makes a class directory in each hierarchy and writes its bounds,
 * wlm_assign puts pids into it and wlm_get_info reads its usage back. The calls need that order:
 * creating a class before the first two gives WLM_NOTINIT. The public functions share one
 * process-wide state and take its lock, and failures come back as a code with errno set.
 */
#include "wlm/wlm.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "util/DebugFlags.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

namespace {

struct Hierarchy {
    std::string path;  // the mount point under the prefix
    // Decides file names and units throughout, for example cpu.weight in place of cpu.shares.
    bool v2 = false;
};

struct Fault {
    int rc;
    int err;
};

// The public functions hold the lock while they use this, and the helpers expect it to be held.
// The mutex is not recursive, so one public function must not call another.
struct State {
    std::mutex lock;
    bool initialized = false;
    // Controller name to hierarchy. Several names may point to the same mount, as cpu and cpuacct
    // often do; hierarchies() folds them together.
    std::map<std::string, Hierarchy> controllers;
    std::string confdir;
    std::map<std::string, Fault> faults;
    // Replaces the count wlm_get_info reports when it is 0 or more; -1 means no replacement.
    int info_count = -1;
};

// Allocated once and never freed, so the state can still be used while other static objects are
// being destroyed at exit.
State& state() {
    static State* s = new State;
    return *s;
}

// Mount options are compared with these as whole words, so "cpuset" does not count as "cpu".
const char* const kControllers[] = {"cpu", "cpuacct", "memory", "hugetlb"};

// The injected result of call, when one is set (errno set with it).
std::string sysPath(const std::string& p) {
    const string s = SysRoot::path(p.c_str());
    return std::string(s.data(), s.length());
}

// Called first in each function that can be faulted, before its arguments are checked. The fault
// is not used up: it repeats until wlm_clear_faults. Without one, rc and errno are left as they
// were.
bool injected(const char* call, int& rc) {
    State& s = state();
    auto it = s.faults.find(call);
    if (it == s.faults.end()) return false;
    rc = it->second.rc;
    errno = it->second.err;
    return true;
}

int fail(int rc, int err) {
    errno = err;
    return rc;
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Empty fields are dropped, so "a,,b" gives two parts and an empty string none.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// A file that cannot be opened reads as an empty string, which callers take as zero, as no process
// or as no controllers.
std::string readFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parsing stops at the first character that is not a digit, so the newline is harmless. A missing
// file or a word such as "max" gives 0.
long long readNumber(const std::string& p) {
    const std::string t = readFile(p);
    return t.empty() ? 0 : std::strtoll(t.c_str(), nullptr, 10);
}

// The value after "key " in a "key value" per line file.
long long readKeyed(const std::string& p, const char* key) {
    std::istringstream in(readFile(p));
    std::string k;
    long long v = 0;
    // Reading ends at the first pair whose second word is not a number. In /proc/meminfo the "kB"
    // after the first value breaks the pairing, so only the key on the first line, MemTotal:, can
    // be found there.
    while (in >> k >> v)
        if (k == key) return v;
    return 0;
}

// One write of text (a cgroup file takes one value per write). A plain
// directory standing for a hierarchy gets the file made.
bool writeFile(const std::string& p, const std::string& text, bool append = false) {
    // Append matters on a plain directory, where one pid per write has to add up in the file
    // instead of replacing the one before.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, text.data(), text.size());
    // close may change errno, so the value left by write is put back for the caller.
    const int err = errno;
    ::close(fd);
    errno = err;
    return n == static_cast<ssize_t>(text.size());
}

bool isCgroupFs(const std::string& p) {
    struct statfs fs;
    if (::statfs(p.c_str(), &fs) != 0) return false;
    return fs.f_type == CGROUP_SUPER_MAGIC || fs.f_type == CGROUP2_SUPER_MAGIC;
}

// A directory that cannot be opened gives an empty list, the same as an empty directory.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.push_back(e->d_name);
    }
    ::closedir(d);
    return out;
}

// Removes a class directory. The kernel's files go with it; a plain
// directory (a fixture) has its files removed first.
int removeClassDir(const std::string& dir) {
    // Files in a real control group cannot be unlinked and need not be, since rmdir takes them
    // along. Subdirectories are left alone in both cases, so a directory that still has one makes
    // rmdir fail.
    if (!isCgroupFs(dir))
        for (const std::string& e : entries(dir)) {
            const std::string p = dir + "/" + e;
            if (!isDir(p)) ::unlink(p.c_str());
        }
    return ::rmdir(dir.c_str());
}

// The hierarchies in use, each once.
std::vector<Hierarchy> hierarchies() {
    // With cpu and cpuacct on one mount and memory on another this gives two entries. Without the
    // folding, the second mkdir on the shared mount would fail with EEXIST and class creation with
    // it.
    std::vector<Hierarchy> out;
    std::set<std::string> seen;
    for (const auto& [name, h] : state().controllers)
        if (seen.insert(h.path).second) out.push_back(h);
    return out;
}

// "QUARV/<name>" for a name with or without the root; "" for a name that
// would leave the root.
std::string classPath(const char* name) {
    // "QUARV/100" and "100" both give "QUARV/100". After the prefix is cut no slash may remain, so
    // a class is always a direct child of the root and a name cannot climb out of it.
    if (name == nullptr) return {};
    std::string n = name;
    const std::string root = std::string(WLM_ROOT) + "/";
    if (n.compare(0, root.size(), root) == 0) n.erase(0, root.size());
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) return {};
    return root + n;
}

// The pointer leads into the controllers map and holds only until discover or wlm_reset clears it,
// so it must not be kept after the lock is released.
const Hierarchy* hierarchyOf(const char* controller) {
    auto it = state().controllers.find(controller);
    return it == state().controllers.end() ? nullptr : &it->second;
}

// The file counts in kB: 4194304 * 1024 bytes is 4096 MB. An unreadable file gives 0, and the
// percentage bounds derived from it are then not written.
long long nodeMemoryBytes() {
    return readKeyed(sysPath("/proc/meminfo"), "MemTotal:") * 1024LL;
}

int nodeCpus() {
    const std::string t = readFile(sysPath("/sys/devices/system/cpu/online"));
    int count = 0;
    // The list mixes ranges and single numbers: "0-1,3" has the parts "0-1" with 2 CPUs and "3"
    // with 1, together 3.
    for (const std::string& part : split(t.substr(0, t.find('\n')), ',')) {
        const size_t dash = part.find('-');
        const int lo = std::atoi(part.c_str());
        const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
        if (hi >= lo) count += hi - lo + 1;
    }
    // With no usable list the C library is asked, and the result is never below 1.
    if (count > 0) return count;
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// The page sizes ("2MB", ...) of the hugetlb files in dir.
std::vector<std::string> hugeSizes(const std::string& dir, bool v2) {
    std::vector<std::string> out;
    const std::string tail = v2 ? ".max" : ".limit_in_bytes";
    for (const std::string& e : entries(dir)) {
        // The length check guarantees a size of at least one character between prefix and tail and
        // keeps the subtractions below from wrapping around.
        if (e.compare(0, 8, "hugetlb.") != 0 || e.size() <= 8 + tail.size()) continue;
        if (e.compare(e.size() - tail.size(), tail.size(), tail) != 0) continue;
        const std::string size = e.substr(8, e.size() - 8 - tail.size());
        // "hugetlb.2MB.limit_in_bytes" gives "2MB", while "hugetlb.2MB.rsvd.limit_in_bytes" gives
        // "2MB.rsvd" and is dropped for its dot.
        if (size.find('.') == std::string::npos) out.push_back(size);
    }
    return out;
}

// 0, 100 and negative values all mean no bound, which is how the defaults lead to no write.
bool pctSet(int v) { return v > 0 && v < 100; }

// Writes one bound; false (errno set) when the kernel refuses it.
bool bound(const std::string& dir, const char* file, long long value, std::string& failed) {
    // On failure the file's name is handed back for the log line that wlm_create_class writes.
    if (writeFile(dir + "/" + file, std::to_string(value))) return true;
    failed = file;
    return false;
}

int discover() {
    State& s = state();
    // Cleared first, so a failed discovery does not leave the mounts of an earlier one in use.
    s.controllers.clear();
    // The two versions are collected apart so that the order of lines in the mounts file does not
    // decide between them; the choice is made once all lines are read.
    std::map<std::string, Hierarchy> v1, v2;
    std::ifstream mounts(sysPath("/proc/mounts"));
    if (!mounts) return fail(WLM_NOCGROUP, ENOENT);
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream in(line);
        std::string dev, mnt, type, opts;
        if (!(in >> dev >> mnt >> type >> opts)) continue;
        const std::string path = sysPath(mnt);
        if (type == "cgroup2") {
            std::istringstream ctl(readFile(path + "/cgroup.controllers"));
            std::string c;
            while (ctl >> c) {
                // The unified hierarchy has no cpuacct controller. CPU usage is in the cpu.stat
                // file there, so cpuacct is entered along with cpu.
                if (c == "cpu") v2["cpuacct"] = {path, true};
                if (c == "cpu" || c == "memory" || c == "hugetlb") v2[c] = {path, true};
            }
        } else if (type == "cgroup") {
            for (const std::string& o : split(opts, ','))
                for (const char* c : kControllers)
                    if (o == c) v1[c] = {path, false};
        }
    }
    // v2 goes first for each controller on its own: when it lists cpu but not memory, cpu comes
    // from v2 and memory from v1.
    for (const char* c : kControllers) {
        if (v2.count(c) != 0)
            s.controllers[c] = v2[c];
        else if (v1.count(c) != 0)
            s.controllers[c] = v1[c];
    }
    // One of cpu and memory is enough; hugetlb or cpuacct alone is not.
    if (s.controllers.count("cpu") == 0 && s.controllers.count("memory") == 0) return fail(WLM_NOCGROUP, ENOENT);
    return WLM_OK;
}

// Only the top four bits are compared, so flags in the low bits pass: 0x1000000E is accepted and
// 0x20000000 is not.
bool versionOk(int versflags) { return (versflags & 0xF0000000) == WLM_VERSION; }

// A root missing from a single hierarchy makes the whole read as off, and so does having no
// hierarchy.
bool rootsExist() {
    const std::vector<Hierarchy> hs = hierarchies();
    if (hs.empty()) return false;
    for (const Hierarchy& h : hs)
        if (!isDir(h.path + "/" + WLM_ROOT)) return false;
    return true;
}

// A class directory whose cgroup.procs names no process and that has no
// directories below it.
bool classEmpty(const std::string& dir) {
    // A cgroup.procs that is missing or empty counts as no process.
    std::istringstream in(readFile(dir + "/cgroup.procs"));
    int pid = 0;
    if (in >> pid) return false;
    for (const std::string& e : entries(dir))
        if (isDir(dir + "/" + e)) return false;
    return true;
}

}  // namespace

int wlm_initialize(int versflags) {
    std::lock_guard<std::mutex> g(state().lock);
    int rc = 0;
    if (injected("wlm_initialize", rc)) return rc;
    if (!versionOk(versflags)) return fail(WLM_BADVERS, EINVAL);
    // A repeated call reads the mounts again and so picks up changes. It returns WLM_INITIALIZED
    // on success, while a failure leaves the layer uninitialized.
    const bool again = state().initialized;
    rc = discover();
    state().initialized = rc == WLM_OK;
    if (rc != WLM_OK) return rc;
    return again ? WLM_INITIALIZED : WLM_OK;
}

int wlm_set(int* word) {
    std::lock_guard<std::mutex> g(state().lock);
    int rc = 0;
    if (injected("wlm_set", rc)) return rc;
    if (word == nullptr) return fail(WLM_BADARG, EINVAL);
    if (!versionOk(*word)) return fail(WLM_BADVERS, EINVAL);
    if (!state().initialized) return fail(WLM_NOTINIT, EINVAL);
    // The query is tested first, so a word with both flags set only asks and removes nothing.
    if (*word & WLM_QUERY) {
        *word = WLM_VERSION | (rootsExist() ? WLM_ACTIVE : WLM_OFF);
        return WLM_OK;
    }
    if (*word & WLM_OFF) {
        for (const Hierarchy& h : hierarchies()) {
            const std::string root = h.path + "/" + WLM_ROOT;
            if (!isDir(root)) continue;
            // Classes are removed before their root because a root that still has a directory
            // below it does not count as empty. Classes with processes stay and keep their root;
            // the call returns WLM_OK even then, and a query shows that WLM is still active.
            for (const std::string& e : entries(root)) {
                const std::string dir = root + "/" + e;
                if (isDir(dir) && classEmpty(dir)) removeClassDir(dir);
            }
            if (classEmpty(root)) removeClassDir(root);
        }
        return WLM_OK;
    }
    return fail(WLM_BADARG, EINVAL);
}

int wlm_load(wlm_args* args) {
    std::lock_guard<std::mutex> g(state().lock);
    int rc = 0;
    if (injected("wlm_load", rc)) return rc;
    if (args == nullptr) return fail(WLM_BADARG, EINVAL);
    if (!versionOk(args->versflags)) return fail(WLM_BADVERS, EINVAL);
    if (!state().initialized) return fail(WLM_NOTINIT, EINVAL);
    // The array may be filled to its last byte without a terminator, so the length is bounded by
    // its size.
    state().confdir.assign(args->confdir, strnlen(args->confdir, sizeof args->confdir));
    for (const Hierarchy& h : hierarchies()) {
        const std::string root = h.path + "/" + WLM_ROOT;
        // An existing root is fine, which lets wlm_load be called again.
        if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return fail(WLM_SYSERR, errno);
        if (!h.v2) continue;
        // The unified hierarchy gives a child only the controllers its
        // parent enables for its children.
        for (const auto& [name, c] : state().controllers) {
            // cpuacct is in the map only as a second name for cpu on v2; the kernel knows no such
            // controller there and would refuse it.
            if (!c.v2 || name == "cpuacct") continue;
            // The mount point comes before the root because a group can enable for its children
            // only what its own parent has enabled for it.
            for (const std::string& dir : {h.path, root})
                if (!writeFile(dir + "/cgroup.subtree_control", "+" + name)) return fail(WLM_SYSERR, errno);
        }
    }
    return WLM_OK;
}

int wlm_init_class_definition(wlm_args* args) {
    std::lock_guard<std::mutex> g(state().lock);
    int rc = 0;
    if (injected("wlm_init_class_definition", rc)) return rc;
    if (args == nullptr) return fail(WLM_BADARG, EINVAL);
    if (!versionOk(args->versflags)) return fail(WLM_BADVERS, EINVAL);
    // These values mean no bound to wlm_create_class. The class name is not touched, so it may be
    // filled in before or after this call, and the layer need not be initialized.
    for (wlm_bounds& b : args->wlm_class.res) b = {0, -1, 100, 100};
    // The slots counted in MB have no limit by default.
    for (int slot : {WLM_VMEM, WLM_LPMEM, WLM_ABSMEM}) args->wlm_class.res[slot].hardmax = -1;
    args->wlm_class.mem_chg_move = 0;
    return WLM_OK;
}

int wlm_create_class(wlm_args* args) {
    std::lock_guard<std::mutex> g(state().lock);
    int rc = 0;
    if (injected("wlm_create_class", rc)) return rc;
    if (args == nullptr) return fail(WLM_BADARG, EINVAL);
    if (!versionOk(args->versflags)) return fail(WLM_BADVERS, EINVAL);
    if (!state().initialized) return fail(WLM_NOTINIT, EINVAL);
    const class_definition& d = args->wlm_class;
    const std::string name = classPath(d.name);
    if (name.empty()) return fail(WLM_BADARG, EINVAL);
    const std::vector<Hierarchy> hs = hierarchies();
    // Both checks cover all hierarchies before anything is made, so a missing root or an existing
    // class is reported without leaving a partial class.
    for (const Hierarchy& h : hs)
        if (!isDir(h.path + "/" + WLM_ROOT)) return fail(WLM_NOTINIT, ENOENT);
    for (const Hierarchy& h : hs)
        if (exists(h.path + "/" + name)) return fail(WLM_EXISTS, EEXIST);
    // Directories made so far, so that a failure in a later hierarchy or on a bound can take them
    // back.
    std::vector<std::string> made;
    for (const Hierarchy& h : hs) {
        const std::string dir = h.path + "/" + name;
        if (::mkdir(dir.c_str(), 0755) != 0) {
            const int err = errno;
            for (const std::string& m : made) removeClassDir(m);
            return fail(WLM_SYSERR, err);
        }
        made.push_back(dir);
    }

    std::string failed;
    // Each write is tied to this flag: after the first refusal no later bound is written, and
    // failed keeps the name of the file that was refused.
    bool ok = true;
    const wlm_bounds& cpu = d.res[WLM_CPU];
    if (const Hierarchy* h = hierarchyOf("cpu")) {
        const std::string dir = h->path + "/" + name;
        if (cpu.shares > 0) {
            if (h->v2) {
                // Scales 1024 shares to a weight of 100 and keeps it within the 1 to 10000 that
                // cpu.weight accepts: 256 gives 25, and 1 would give 0 and is raised to 1.
                const long long w = std::min(10000LL, std::max(1LL, cpu.shares * 100LL / 1024));
                ok = ok && bound(dir, "cpu.weight", w, failed);
            } else {
                // The kernel's smallest value for cpu.shares is 2.
                ok = ok && bound(dir, "cpu.shares", std::max(2, cpu.shares), failed);
            }
        }
        if (pctSet(cpu.softmax)) {
            const long long period = 100000;
            // The percentage is of the whole node: 25 percent of four CPUs is 25 * 4 * 100000 /
            // 100 = 100000, one full CPU in each period.
            const long long quota = std::max(1000LL, cpu.softmax * nodeCpus() * period / 100);
            if (h->v2) {
                // cpu.max takes quota and period together in one write, so bound(), which writes a
                // single number, does not fit.
                if (ok && !writeFile(dir + "/cpu.max", std::to_string(quota) + " " + std::to_string(period))) {
                    ok = false;
                    failed = "cpu.max";
                }
            } else {
                ok = ok && bound(dir, "cpu.cfs_period_us", period, failed) &&
                     bound(dir, "cpu.cfs_quota_us", quota, failed);
            }
        }
    }

    const wlm_bounds& mem = d.res[WLM_MEM];
    const long long mb = 1024LL * 1024;
    if (const Hierarchy* h = hierarchyOf("memory")) {
        const std::string parent = h->path + "/" + WLM_ROOT;
        const std::string dir = h->path + "/" + name;
        const long long total = nodeMemoryBytes();
        // -1 stands for no bound, and only values above 0 are written below.
        long long soft = -1, hard = -1;
        // A percentage takes precedence over shares. Shares are a part of 65536: 16384 of them on
        // 4096 MB give 1024 MB, and larger numbers are cut to 65536, the whole memory.
        if (pctSet(mem.softmax))
            soft = total * mem.softmax / 100;
        else if (mem.shares > 0)
            soft = total * std::min(mem.shares, 65536) / 65536;
        if (pctSet(mem.hardmax)) hard = total * mem.hardmax / 100;
        if (d.res[WLM_ABSMEM].hardmax > 0) {
            const long long abs = d.res[WLM_ABSMEM].hardmax * mb;
            // When both are given the smaller holds: 1 percent of 4096 MB is about 41 MB and wins
            // over an absolute 100 MB.
            hard = hard < 0 ? abs : std::min(hard, abs);
        }
        long long vmem = d.res[WLM_VMEM].hardmax > 0 ? d.res[WLM_VMEM].hardmax * mb : -1;
        // The file is absent when the kernel does not account for swap, and the virtual memory
        // bound is then left out. The root is examined because a class directory on a plain tree
        // starts without files.
        const bool swapFile = exists(parent + (h->v2 ? "/memory.swap.max" : "/memory.memsw.limit_in_bytes"));
        // Keeps hard at or below vmem. The v1 kernel refuses a combined limit below the memory
        // limit, and on v2 the difference written to memory.swap.max would be negative.
        if (vmem > 0 && swapFile && (hard < 0 || hard > vmem)) hard = vmem;
        // An extra and not a bound: when it cannot be set this is logged and the class is still
        // made.
        if (d.mem_chg_move != 0 && !h->v2 && exists(parent + "/memory.move_charge_at_immigrate") &&
            !writeFile(dir + "/memory.move_charge_at_immigrate", "1"))
            dprintfx(D_ALWAYS, "wlm_create_class: memory.move_charge_at_immigrate of %s cannot be set, errno = %d.\n",
                     name.c_str(), errno);
        if (soft > 0) ok = ok && bound(dir, h->v2 ? "memory.high" : "memory.soft_limit_in_bytes", soft, failed);
        // Has to come before the combined limit: a new v1 class starts unlimited, and lowering
        // memory.memsw first would put it under the memory limit, which the kernel refuses.
        if (hard > 0) ok = ok && bound(dir, h->v2 ? "memory.max" : "memory.limit_in_bytes", hard, failed);
        if (vmem > 0 && swapFile) {
            // v2 counts swap by itself, so only the excess over memory is written: 100 MB virtual
            // with 32 MB memory leaves 68 MB.
            if (h->v2)
                ok = ok && bound(dir, "memory.swap.max", vmem - hard, failed);
            else
                ok = ok && bound(dir, "memory.memsw.limit_in_bytes", vmem, failed);
        }
    }

    if (d.res[WLM_LPMEM].hardmax > 0) {
        const Hierarchy* h = hierarchyOf("hugetlb");
        if (h == nullptr) {
            dprintfx(D_ALWAYS,
                     "wlm_create_class: no hugetlb controller is mounted; the large-page bound of class %s cannot be "
                     "applied.\n",
                     name.c_str());
        } else {
            const std::string dir = h->path + "/" + name;
            const long long lp = d.res[WLM_LPMEM].hardmax * mb;
            // The page sizes are read from the root, as a class on a plain tree has no files yet.
            // Each size gets the full bound by itself; it is not shared out among them.
            for (const std::string& size : hugeSizes(h->path + "/" + WLM_ROOT, h->v2)) {
                const std::string file = "hugetlb." + size + (h->v2 ? ".max" : ".limit_in_bytes");
                ok = ok && bound(dir, file.c_str(), lp, failed);
            }
        }
    }

    if (!ok) {
        // Taken before the logging and the removals, which may change errno.
        const int err = errno;
        dprintfx(D_ALWAYS, "wlm_create_class: %s of class %s cannot be written, errno = %d.\n", failed.c_str(),
                 name.c_str(), err);
        for (const std::string& m : made) removeClassDir(m);
        return fail(WLM_SYSERR, err);
    }
    return WLM_OK;
}

int wlm_assign(wlm_assign_args* args) {
    std::lock_guard<std::mutex> g(state().lock);
    int rc = 0;
    if (injected("wlm_assign", rc)) return rc;
    // A null list is accepted together with a count of 0, which then moves nothing.
    if (args == nullptr || (args->pid_list == nullptr && args->pid_count > 0)) return fail(WLM_BADARG, EINVAL);
    if (!versionOk(args->versflags)) return fail(WLM_BADVERS, EINVAL);
    if (!state().initialized) return fail(WLM_NOTINIT, EINVAL);
    const std::string name = classPath(args->class_name);
    if (name.empty()) return fail(WLM_BADARG, EINVAL);
    const std::vector<Hierarchy> hs = hierarchies();
    // The class must exist in each hierarchy before the first write, so a class known to only some
    // of them moves no process.
    for (const Hierarchy& h : hs)
        if (!isDir(h.path + "/" + name)) return fail(WLM_NOCLASS, ENOENT);
    // Each pid is a write of its own, as cgroup.procs takes one at a time, and a 0 in the list
    // ends it early.
    for (const Hierarchy& h : hs)
        for (int i = 0; i < args->pid_count && args->pid_list[i] != 0; ++i)
            if (!writeFile(h.path + "/" + name + "/cgroup.procs", std::to_string(args->pid_list[i]) + "\n", true))
                return fail(WLM_SYSERR, errno);
    return WLM_OK;
}

int wlm_get_info(wlm_args* args, wlm_info* info, int* count) {
    std::lock_guard<std::mutex> g(state().lock);
    int rc = 0;
    if (injected("wlm_get_info", rc)) return rc;
    // The count says how much room info has. At least one entry is needed, and no more than one is
    // filled.
    if (args == nullptr || info == nullptr || count == nullptr || *count < 1) return fail(WLM_BADARG, EINVAL);
    if (!versionOk(args->versflags)) return fail(WLM_BADVERS, EINVAL);
    if (!state().initialized) return fail(WLM_NOTINIT, EINVAL);
    const std::string name = classPath(args->wlm_class.name);
    if (name.empty()) return fail(WLM_BADARG, EINVAL);
    bool found = false;
    // A directory in one hierarchy is enough to report the class; files missing in the others read
    // as 0.
    for (const Hierarchy& h : hierarchies()) found = found || isDir(h.path + "/" + name);
    if (!found) {
        *count = 0;
        return WLM_OK;
    }
    // Starts at zero, so the fields of a controller that is not in use are reported as 0.
    wlm_info r{};
    const long long mb = 1024LL * 1024;
    if (const Hierarchy* h = hierarchyOf("cpuacct")) {
        const std::string dir = h->path + "/" + name;
        // v2 gives microseconds directly, v1 nanoseconds: 7500000000 / 1000 is 7500000.
        r.cpu_total_usec = h->v2 ? readKeyed(dir + "/cpu.stat", "usage_usec") : readNumber(dir + "/cpuacct.usage") / 1000;
        r.cpu_snapshot_sec = static_cast<int>(r.cpu_total_usec / 1000000);
    }
    if (const Hierarchy* h = hierarchyOf("memory")) {
        const std::string dir = h->path + "/" + name;
        const long page = std::max(1L, ::sysconf(_SC_PAGESIZE));
        long long now, high, vnow, vhigh;
        if (h->v2) {
            now = readNumber(dir + "/memory.current");
            high = readNumber(dir + "/memory.peak");
            // v2 counts swap apart from memory, so the two are added; the memsw files of v1
            // already hold the sum.
            vnow = now + readNumber(dir + "/memory.swap.current");
            vhigh = high + readNumber(dir + "/memory.swap.peak");
        } else {
            now = readNumber(dir + "/memory.usage_in_bytes");
            high = readNumber(dir + "/memory.max_usage_in_bytes");
            vnow = readNumber(dir + "/memory.memsw.usage_in_bytes");
            vhigh = readNumber(dir + "/memory.memsw.max_usage_in_bytes");
        }
        r.memory_snapshot_mb = static_cast<int>(now / mb);
        r.memory_high_water_mb = high / mb;
        r.vmemory_snapshot_pages = vnow / page;
        r.vmemory_high_water_mb = vhigh / mb;
    }
    if (const Hierarchy* h = hierarchyOf("hugetlb")) {
        const std::string dir = h->path + "/" + name;
        long long lp = 0;
        // The sizes come from the limit files in the class directory, and the usage file of each
        // is read in turn and added up.
        for (const std::string& size : hugeSizes(dir, h->v2))
            lp += readNumber(dir + "/hugetlb." + size + (h->v2 ? ".current" : ".usage_in_bytes"));
        r.largepage_snapshot_mb = static_cast<int>(lp / mb);
    }
    info[0] = r;
    *count = state().info_count >= 0 ? state().info_count : 1;
    return WLM_OK;
}

int wlm_delete_class(wlm_args* args) {
    std::lock_guard<std::mutex> g(state().lock);
    int rc = 0;
    if (injected("wlm_delete_class", rc)) return rc;
    if (args == nullptr) return fail(WLM_BADARG, EINVAL);
    if (!versionOk(args->versflags)) return fail(WLM_BADVERS, EINVAL);
    if (!state().initialized) return fail(WLM_NOTINIT, EINVAL);
    const std::string name = classPath(args->wlm_class.name);
    if (name.empty()) return fail(WLM_BADARG, EINVAL);
    bool found = false;
    int err = 0;
    for (const Hierarchy& h : hierarchies()) {
        const std::string dir = h.path + "/" + name;
        if (!isDir(dir)) continue;
        found = true;
        // A refusal in one hierarchy does not stop the removal in the others; the last error is
        // the one reported.
        if (removeClassDir(dir) != 0) err = errno;
    }
    if (!found) return fail(WLM_NOCLASS, ENOENT);
    return err != 0 ? fail(WLM_SYSERR, err) : WLM_OK;
}

std::string wlm_config_path() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().confdir;
}

// Only builds the path, without checking that the directory exists. It is empty for an unknown
// controller or a refused name, and for any controller before wlm_initialize has succeeded.
std::string wlm_class_dir(const char* controller, const char* class_name) {
    std::lock_guard<std::mutex> g(state().lock);
    const Hierarchy* h = hierarchyOf(controller);
    const std::string name = classPath(class_name);
    if (h == nullptr || name.empty()) return {};
    return h->path + "/" + name;
}

void wlm_inject_fault(const char* call, int rc, int err) {
    std::lock_guard<std::mutex> g(state().lock);
    // Keyed by the function's name as passed to injected(); a second fault for the same call
    // replaces the first.
    state().faults[call] = {rc, err};
}

void wlm_clear_faults() {
    std::lock_guard<std::mutex> g(state().lock);
    state().faults.clear();
    state().info_count = -1;
}

void wlm_inject_info_count(int count) {
    std::lock_guard<std::mutex> g(state().lock);
    state().info_count = count;
}

// Forgets what was discovered and loaded but leaves the directories on disk, the injected faults
// and the replaced count as they are; wlm_clear_faults handles the last two.
void wlm_reset() {
    std::lock_guard<std::mutex> g(state().lock);
    state().initialized = false;
    state().controllers.clear();
    state().confdir.clear();
}
