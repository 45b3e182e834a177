/*
 * Keeps the record of the local machine up to date and writes it out as a report. The evaluate
 * methods measure memory, disk, idle time, processors and adapters and store the values under the
 * machine lock. Change bits note which attributes a report must carry, and encode walks those
 * bits. reset gives the starting values that later passes build on. setLocal names the one machine
 * that RouteLock locks and that route_payload shields from data decoded for a foreign job.
 */
#include "startd/StartdMachine.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/QvMachineGroup.h"
#include "config/QvSwitchAdapter.h"
#include "fwork/HostResolver.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "job/Step.h"
#include "sdo/AttributeTable.h"
#include "sdo/BoolExpression.h"
#include "sdo/stream/QvStream.h"
#include "startd/LinuxTopologySnapshot.h"
#include "startd/LoadAvg.h"
#include "startd/Startd.h"
#include "startd/StartdLockOrder.h"
#include "startd/virt_mem.h"
#include "thread/LockTrace.h"
#include "util/ArgList.h"
#include "util/CalculateTime.h"
#include "util/FreeFsBlocks.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

extern char** environ;

// The login records are glibc's, 384 bytes each.
static_assert(sizeof(struct utmp) == 384, "utmp records are 384 bytes");

namespace {
// Largest 32-bit int: the idle time when none could be measured, and the cap for longer ones.
constexpr int IDLE_MAX = 2147483647;

std::atomic<StartdMachine*> local_machine{nullptr};

// The low bit is forced on so that a tag cannot be 0, the value unLock stores for no owner.
long threadTag() { return static_cast<long>(std::hash<std::thread::id>()(std::this_thread::get_id()) | 1); }

// The 36 attributes of a full report.
const QV_Specification fullReport[] = {
    QV_VarArchitecture, QV_VarCustomMetric, QV_VarDisk, QV_VarFreeRealMemory, QV_VarSwapSpace,
    QV_VarKeyboardIdle, QV_VarLoadAverage, QV_VarMasterNodeExclusive, QV_VarMachineTmp, QV_VarOpSys,
    QV_VarPagesFreed, QV_VarPagesPagedIn, QV_VarPagesPagedOut, QV_VarPagesScanned, QV_VarStartdConfigTime,
    QV_VarStartdEnteredCurrentState, QV_VarStartdMicroSecTime, QV_VarStartdRunning, QV_VarScheddRunsHere,
    QV_VarStartdRunsHere, QV_VarStartdState, QV_VarMachineRunpolicy, QV_VarAdapterList, QV_VarMachineLevelDelay,
    QV_VarLargePageFree, QV_VarRSetSupType, QV_VarMachineSpeed, QV_VarRefreshAdapterList, QV_VarSmtOriginalState,
    QV_VarSmtState, QV_VarCpuManager, QV_VarMcmManager, QV_VarPCoreManager, QV_VarMachineEnergyAwareEnabled,
    QV_VarMachinePowerFrequency, QV_VarMachineFrequencies,
};

// Kilobytes to megabytes, a remainder above 511 KB counting as one more.
int64_t roundedMB(long long kb) { return kb / 1024 + (kb % 1024 > 511 ? 1 : 0); }


// Online CPUs under the system prefix ("0-3,6"); 1 when unknown.
int onlineCpus() {
    string path = SysRoot::path("/sys/devices/system/cpu/online");
    FILE* f = std::fopen(path.data(), "r");
    if (f == nullptr) return 1;
    char buf[4096] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    int count = 0;
    // For "0-3,6" the token "0-3" adds 3 - 0 + 1 = 4 and "6" adds 1, so the count is 5.
    for (char* tok = std::strtok(buf, ",\n"); tok != nullptr; tok = std::strtok(nullptr, ",\n")) {
        int a = 0, b = 0;
        int got = std::sscanf(tok, "%d-%d", &a, &b);
        if (got == 2 && b >= a) count += b - a + 1;
        else if (got >= 1) count += 1;
    }
    return count > 0 ? count : 1;
}

// An int from a file under the system prefix; false when unreadable.
bool readInts(const string& path, Vector<int>& out) {
    FILE* f = std::fopen(path.data(), "r");
    if (f == nullptr) return false;
    int v = 0;
    while (std::fscanf(f, "%d", &v) == 1) out.insert(v);
    std::fclose(f);
    return true;
}
}  // namespace

// The wall clock behind the idle times and state stamps, held in a pointer so that it can be
// replaced. The metric timeout uses steady_clock instead, which setting the clock does not move.
time_t (*StartdMachine::clock)() = [] { return ::time(nullptr); };

namespace {
// Number of ForeignJob objects alive on this thread. A count rather than a flag lets them nest,
// and other threads decode as usual.
thread_local int t_foreign_jobs = 0;
}  // namespace

StartdMachine::ForeignJob::ForeignJob() { ++t_foreign_jobs; }
StartdMachine::ForeignJob::~ForeignJob() { --t_foreign_jobs; }

// While a ForeignJob is alive on this thread, a decode into the local machine goes to a scratch
// QvMachine instead. The payload is still read from the stream and its result returned, but the
// received values do not overwrite what this daemon measured itself.
int StartdMachine::route_payload(QvStream& s) {
    if (s.direction() != XDR_DECODE || t_foreign_jobs == 0 || this != local()) return QvMachine::route_payload(s);
    auto* copy = new QvMachine();
    copy->get_ref(__PRETTY_FUNCTION__);
    const int ok = copy->route_payload(s);
    copy->rel_ref(__PRETTY_FUNCTION__);
    return ok;
}

StartdMachine::StartdMachine() : QvMachine() {}
StartdMachine::StartdMachine(const char* name) : QvMachine(name) {}

// Clears the local pointer only if it still names this object, so destroying another machine
// leaves the registered one in place.
StartdMachine::~StartdMachine() {
    StartdMachine* self = this;
    local_machine.compare_exchange_strong(self, nullptr);
}

QvMachine* StartdMachine::createStartdMachine(const char* name) { return new StartdMachine(name); }

StartdMachine* StartdMachine::local() { return local_machine.load(); }
void StartdMachine::setLocal(StartdMachine* m) { local_machine = m; }

void StartdMachine::lockName(char (&buf)[160]) const {
    std::snprintf(buf, sizeof buf, "lock for machine %s", name().data());
}

// The order check runs before the wait for the lock, so a wrong order is logged even if the wait
// then blocks. The owner tag is written only once the lock is held.
void StartdMachine::writeLock(const char* who) {
    char n[160];
    lockName(n);
    StartdLockOrder::acquiring(StartdLockOrder::MACHINE);
    lock_trace_write(_lock, n, who, 0);
    lock_owner_ = threadTag();
}

void StartdMachine::unLock(const char* who) {
    char n[160];
    lockName(n);
    // The tag is cleared while the lock is still held. Cleared after the release, it could wipe
    // out the tag of the next owner.
    lock_owner_ = 0;
    lock_trace_release(_lock, n, who, 0);
    StartdLockOrder::released(StartdLockOrder::MACHINE);
}

// The tag is atomic, so this may be asked without the lock. jobMatch and RouteLock use it to avoid
// locking twice on one thread.
bool StartdMachine::lockedByThisThread() const { return lock_owner_.load() == threadTag(); }

// held_ ends up null when there is no local machine or this thread already has its lock. The
// destructor then releases nothing, which leaves the outer holder's lock intact.
StartdMachine::RouteLock::RouteLock(const char* who) : held_(StartdMachine::local()), who_(who) {
    if (held_ != nullptr && held_->lockedByThisThread()) held_ = nullptr;
    if (held_ != nullptr) held_->writeLock(who_);
}

StartdMachine::RouteLock::~RouteLock() {
    if (held_ != nullptr) held_->unLock(who_);
}

void StartdMachine::reset() {
    writeLock(__PRETTY_FUNCTION__);
    read_proc_fs();
    long long r = calc_total_regular_real_mem();
    // Megabytes, with 16 as the fallback: 2560 KB leaves a remainder of 512 and becomes 3, while
    // 500 KB rounds to 0 and so becomes 16.
    int64_t real = r > 0 ? roundedMB(r) : 16;
    if (real == 0) real = 16;
    set_real_memory(real);

    long long np = calc_total_nonpinned_real_mem();
    long nonpinned = 16;
    if (np > 0) {
        // Kilobytes times 1/1024, rounded to the nearest megabyte with halves going up: 1536 KB is
        // 1.5, both distances are 0.5, and hi gives 2. A result below 1 becomes 16.
        double x = static_cast<double>(np) * 0.0009765625;
        double lo = std::floor(x), hi = std::ceil(x);
        double pick = (x - lo) < (hi - x) ? lo : hi;
        nonpinned = pick < 1 ? 16 : static_cast<long>(pick);
    }
    total_nonpinned_memory = nonpinned;

    // The devices come from the configuration (settings_).
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (HostResolver::addressOf(name().data(), AF_UNSPEC, addr, len) != 0) {
        dprintfx(D_ALWAYS, "StartdMachine: Couldn't resolve hostname %s.\n", name().data());
    } else {
        string text = HostResolver::numeric(reinterpret_cast<sockaddr*>(&addr), len);
        if (addr.ss_family == AF_INET) set_subnet(text.strtrunc('.'));
        else if (addr.ss_family == AF_INET6) set_subnet(text.strtrunc(':'));
        else set_subnet(string(""));
    }
    if (custom_metric() == 0) set_custom_metric(1);
    // Idle time starts at one day. userIdleTime adds the seconds since last_idle_update to it, so
    // the two must be set together.
    user_idle = 86400;
    last_idle_update = static_cast<int>(clock());

    set_swap_space(calc_free_virt_mem());
    set_pages_paged_in(static_cast<int64_t>(calc_pages_paged_in()));
    set_pages_paged_out(static_cast<int64_t>(calc_pages_paged_out()));
    set_pages_freed(calc_pages_freed());
    set_pages_scanned(calc_pages_scanned());
    set_free_real_memory(calc_free_real_mem());
    set_large_page_size(calc_large_page_size());
    set_large_page_count(calc_large_page_count());
    set_large_page_free(calc_large_page_free());
    set_large_page_real_memory(calc_total_large_page_real_mem());
    long long cfg = calc_total_config_real_mem();
    set_total_real_memory(cfg < 1 ? 16 : cfg);
    unLock(__PRETTY_FUNCTION__);
}

// Without a run policy max is 0 and the state is None. With 4 starters allowed, 0 in use gives
// Idle, 3 Running and 4 Busy. No lock is taken here; initState and evaluateConfig call it with the
// machine lock held.
void StartdMachine::getStateInfo(string& out) {
    QvRunpolicy* p = getCurrentRunpolicy();
    int max = p ? p->max_starters() : 0;
    int used = p ? p->starters_inuse() : 0;
    if (max == 0) out = "None";
    else if (used < 1) out = "Idle";
    else if (max > used) out = "Running";
    else out = "Busy";
}

void StartdMachine::initState() {
    writeLock(__PRETTY_FUNCTION__);
    string state;
    getStateInfo(state);
    if (Startd* s = Startd::theStartd)
        s->Starters.getGlobalStateInfo(state);
    set_startd_state(state);
    dprintfx(D_FULLDEBUG, "StartdMachine: set state to %s\n", state.data());
    set_startd_enteredstate(static_cast<int>(clock()));
    unLock(__PRETTY_FUNCTION__);
}

void StartdMachine::timeStamp(int t) {
    writeLock(__PRETTY_FUNCTION__);
    set_startd_enteredstate(t);
    unLock(__PRETTY_FUNCTION__);
}

namespace {
// Sets or clears the drain flag on the named run classes and then forces an update. An empty list
// ends the call after the log line, with no lock and no update; names without a run class are
// passed over.
void classOrder(StartdMachine& m, const Vector<string>& classes, bool drain, const char* who) {
    dprintfx(D_ALWAYS, drain ? "Got DRAIN_CLASS command.\n" : "Got RESUMECLASS command.\n");
    if (classes.size() == 0) return;
    m.writeLock(who);
    QvRunpolicy* p = m.getCurrentRunpolicy();
    auto apply = [drain](QvRunclass* c) {
        if (drain) c->add_flags(QvRunclass::RunclassDrain);
        else c->clear_flags(QvRunclass::RunclassDrain);
        c->setChangeBit(QV_VarRunclassFlags);
    };
    if (p != nullptr) {
        if (classes[0] == "allclasses") {
            ContextList<QvRunclass>::cursor_t c = nullptr;
            for (QvRunclass* rc = p->runclasses().next(c); rc != nullptr; rc = p->runclasses().next(c)) apply(rc);
        } else {
            for (int i = 0; i < classes.size(); ++i)
                if (QvRunclass* rc = p->get_runclass(classes[i])) apply(rc);
        }
        dprintfx(D_DAEMON, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", who,
                 p->max_starters(), p->starters_inuse());
    }
    m.unLock(who);
    CalculateTime(ConfigTimeStamp, StartdMicroSecTime);
    Startd::forceUpdate();
}
}  // namespace

void StartdMachine::drain_class(Vector<string> classes) { classOrder(*this, classes, true, __PRETTY_FUNCTION__); }
void StartdMachine::resume_class(Vector<string> classes) { classOrder(*this, classes, false, __PRETTY_FUNCTION__); }

// Returns 1 when the START expression lets the step run. Without a run policy "T" is evaluated
// instead. An expression that cannot be evaluated refuses the step, just as FALSE does.
int StartdMachine::jobMatch(Step* step) {
    const char* id = step ? step->id().data() : "";
    int result = 0;
    // A reread may replace the run policy: it is read under the machine
    // lock, which the caller may already hold.
    const bool take = !lockedByThisThread();
    if (take) writeLock(__PRETTY_FUNCTION__);
    QvRunpolicy* p = getCurrentRunpolicy();
    const char* expr = p ? p->start_expr().data() : "T";
    int rc = evaluate_bool(expr, &result, this, step);
    if (take) unLock(__PRETTY_FUNCTION__);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s Can't evaluate \"START\" expression.\n", id);
        return 0;
    }
    if (!result) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s \"START\" expression returns FALSE.\n", id);
        return 0;
    }
    return 1;
}

void StartdMachine::setCurrentRunpolicy(QvRunpolicy* p) {
    QvMachine::setCurrentRunpolicy(p);
    if (p != nullptr)
        dprintfx(D_DAEMON, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", __PRETTY_FUNCTION__,
                 p->max_starters(), p->starters_inuse());
}

// Smooths the delay by averaging the sample with the stored value: 4 stored and 2 measured give 3.
// With nothing above 0 stored the sample is taken as it is. Negative results become 0, and an
// unchanged value skips the base setter.
void StartdMachine::set_hierarchical_level_delay(double d) {
    double old = hierarchical_level_delay();
    double v = old > 0 ? (d + old) / 2 : d;
    if (v < 0) v = 0;
    if (v != old) QvMachine::set_hierarchical_level_delay(v);
}

// Takes kilobytes but stores megabytes, so callers must not convert first. 1535 KB leaves a
// remainder of 511 and gives 1; 1536 KB gives 2.
void StartdMachine::set_free_real_memory(int64_t kilobytes) {
    int64_t mb = kilobytes <= 0 ? 0 : roundedMB(kilobytes);
    QvMachine::set_free_real_memory(mb);
}

void StartdMachine::update_supported_freqs(int cpu) {
    char rel[128];
    std::snprintf(rel, sizeof rel, "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_available_frequencies", cpu);
    Vector<int> list(0, 5);
    readInts(SysRoot::path(rel), list);
    if (list.size() < 1) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to read availabe CPU frequencies with cpuid=%d.\n", __PRETTY_FUNCTION__,
                 cpu);
        return;
    }
    // Any differing value replaces the list, not only a new length.
    set_frequencies(list);
}

void StartdMachine::update_current_frequency(int cpu) {
    char rel[128];
    std::snprintf(rel, sizeof rel, "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_cur_freq", cpu);
    Vector<int> v(0, 1);
    // The size is tested before v[0] is read, since a file may open and yet hold no number. On
    // failure the previous frequency stays.
    if (!readInts(SysRoot::path(rel), v) || v.size() < 1 || v[0] < 0) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to read current CPU frequency with cpuid=%d.\n", __PRETTY_FUNCTION__,
                 cpu);
        return;
    }
    set_power_frequency(v[0]);
    dprintfx(D_FULLDEBUG, "%s: Get current CPU frequency=%d with cpuid=%d.\n", __PRETTY_FUNCTION__, v[0], cpu);
}

void StartdMachine::memoryRealVirtual() {
    writeLock(__PRETTY_FUNCTION__);
    read_proc_fs();
    set_swap_space(calc_free_virt_mem());
    set_pages_paged_in(static_cast<int64_t>(calc_pages_paged_in()));
    set_pages_paged_out(static_cast<int64_t>(calc_pages_paged_out()));
    set_pages_freed(calc_pages_freed());
    set_pages_scanned(calc_pages_scanned());
    set_free_real_memory(calc_free_real_mem());
    set_large_page_free(calc_large_page_free());
    unLock(__PRETTY_FUNCTION__);
}

// Free space less a reserve of 512 KB: 10512 free is reported as 10000, and 300 as 0.
int64_t StartdMachine::calcDisk(const char* dir) {
    // free_fs_blocks counts kilobytes; a file system that cannot be asked
    // (or is nearly full) reports 0 rather than a negative space.
    int64_t v = free_fs_blocks(dir) - 512;
    return v < 0 ? 0 : v;
}

// Measures disk, idle time and load on every pass, but memory and paging only on the first one or
// while the machine is Idle. It then checks whether START, evaluated without a step, has changed
// its answer since the last check.
void StartdMachine::evaluateLoad() {
    writeLock(__PRETTY_FUNCTION__);
    if (first_time || startd_state() == "Idle") {
        read_proc_fs();
        set_swap_space(calc_free_virt_mem());
        set_pages_paged_in(static_cast<int64_t>(calc_pages_paged_in()));
        set_pages_paged_out(static_cast<int64_t>(calc_pages_paged_out()));
        set_pages_freed(calc_pages_freed());
        set_pages_scanned(calc_pages_scanned());
        set_free_real_memory(calc_free_real_mem());
        set_large_page_free(calc_large_page_free());
    }
    set_disk(calcDisk(settings_.execute_dir.data()));
    set_tmp(calcDisk(SysRoot::path("/tmp").data()));
    set_keyboard_idle(userIdleTime());
    set_load_average(static_cast<double>(calc_load_avg()));
    Startd* sd = Startd::theStartd;
    bool poll_only = sd != nullptr && sd->poll_interval_only;
    // The first pass only gathers values. With poll_interval_only set the check is skipped and
    // prev_start stays as it was.
    if (!first_time && !poll_only) {
        QvRunpolicy* p = getCurrentRunpolicy();
        int result = 0;
        const char* expr = p ? p->start_expr().data() : "T";
        if (evaluate_bool(expr, &result, this, nullptr) < 0) {
            dprintfx(D_FULLDEBUG, "Can't evaluate START expression, forcing an update");
            Startd::forceUpdate();
        } else if (result != prev_start) {
            dprintfx(D_FULLDEBUG, "START expression evaluation changes from %s to %s\n", prev_start ? "TRUE" : "FALSE",
                     result ? "TRUE" : "FALSE");
            // Storing the answer makes one change force one update. A failed evaluation leaves
            // prev_start alone and forces an update on each pass.
            prev_start = result;
            Startd::forceUpdate();
        }
    }
    first_time = 0;
    unLock(__PRETTY_FUNCTION__);
}

void StartdMachine::evaluateConfig() {
    // The starter table prints itself here once it holds steps.
    const string& cmd = settings_.custom_metric_command;
    bool have_metric = !cmd.empty();
    int metric = 0;
    // Run before the lock is taken: the command may last up to custom_metric_timeout_ms, and the
    // machine lock would otherwise be held all that time.
    if (have_metric) metric = forkCustomMetric(cmd.data());

    writeLock(__PRETTY_FUNCTION__);
    set_startd_configtime(ConfigTimeStamp.load());
    set_startd_microsec_time(StartdMicroSecTime.load());
    // Each topology file is read once however many managers ask for it.
    LinuxTopologySnapshot topology;
    if (evaluateCPU()) setChangebit(QV_VarCpuManager);
    set_cpus(onlineCpus());
    string state;
    getStateInfo(state);
    if (Startd* s = Startd::theStartd)
        s->Starters.getGlobalStateInfo(state);
    set_startd_state(state);
    dprintfx(D_FULLDEBUG, "%s: set state to %s\n", __PRETTY_FUNCTION__, state.data());
    if (QvRunpolicy* p = getCurrentRunpolicy()) set_startd_running(p->starters_inuse());
    if (have_metric) set_custom_metric(metric);
    evaluateSwitch();
    if (get_rset_support_type() == 0) {
        if (evaluateMCM()) setChangebit(QV_VarMcmManager);
        if (evaluatePCore()) setChangebit(QV_VarPCoreManager);
    }
    evaluateSMT();
    unLock(__PRETTY_FUNCTION__);
}

// Seconds since the device was last accessed, from 0 to IDLE_MAX. With the clock at 1000 and an
// access time of 940 it is 60; an access time in the future gives 0.
int StartdMachine::ttyIdleTime(const string& device) {
    string path = SysRoot::path("/dev/");
    path += device;
    struct stat st {};
    time_t atime = 0;
    // When stat fails atime stays 0 and the idle time counts from the epoch, which is too long to
    // win the minimum in userIdleTime.
    if (::stat(path.data(), &st) != 0)
        dprintfx(D_FULLDEBUG, "Error on stat(%s,0x%llx), errno = %d\n", path.data(),
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&st)), errno);
    else
        atime = st.st_atime;
    long long idle = static_cast<long long>(clock()) - atime;
    if (idle < 0) idle = 0;
    return idle > IDLE_MAX ? IDLE_MAX : static_cast<int>(idle);
}

// Takes the smallest of several idle times: login terminals, keyboard and mouse devices, the time
// since last_x_event, and the previous result plus the time passed. It rewrites user_idle and
// last_idle_update; evaluateLoad calls it under the machine lock.
int StartdMachine::userIdleTime() {
    string path = SysRoot::path("/var/run/utmp");
    FILE* f = std::fopen(path.data(), "r");
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "fopen failure of /var/run/utmp\n");
        dprintfx(D_ALWAYS, "Cannot calculate user idle time\n");
        // Returns before user_idle and last_idle_update change, so the next good pass still counts
        // from the last one.
        return IDLE_MAX;
    }
    int idle = IDLE_MAX;
    struct utmp rec {};
    while (std::fread(&rec, sizeof rec, 1, f) == 1) {
        if (rec.ut_type != USER_PROCESS) continue;
        char line[sizeof rec.ut_line + 1] = {0};
        // ut_line has no null byte at its end when the name fills it; the extra byte in line ends
        // the string.
        std::memcpy(line, rec.ut_line, sizeof rec.ut_line);
        // A line naming a parent directory would leave /dev.
        if (line[0] == '\0' || std::strstr(line, "..") != nullptr) continue;
        int t = ttyIdleTime(string(line));
        if (t < idle) idle = t;
    }
    std::fclose(f);
    for (const string* dev : {&settings_.kbd_device, &settings_.mouse_device}) {
        if (dev->empty()) continue;
        int t = ttyIdleTime(*dev);
        if (t < idle) idle = t;
        dprintfx(D_FULLDEBUG, "/dev/%s idle %d seconds\n", dev->data(), t);
    }
    long long now = clock();
    // Idle time cannot grow faster than the clock. With user_idle 100 stored at 1000 and now 1060,
    // a is 160: a terminal idle for 30 wins with 30, while one idle for 500 is cut to 160. long
    // long keeps the sum from overflowing an int.
    long long a = now + user_idle - last_idle_update;
    long long b = now - last_x_event.load();
    last_idle_update = static_cast<int>(now);
    long long m = idle;
    if (a < m) m = a;
    if (b < m) m = b;
    if (m < 0) m = 0;
    user_idle = static_cast<int>(m);
    dprintfx(D_FULLDEBUG, "User Idle Time is %d seconds\n", user_idle);
    return user_idle;
}

// Runs the command and returns its exit code as the metric. An unusable command line, a failed
// spawn, a timeout or an end by signal gives 1, which a command exiting with 1 gives too.
int StartdMachine::forkCustomMetric(const char* command) {
    ArgList args;
    if (args.make(command) != 0) return 1;
    dprintfx(D_FULLDEBUG, "%s:Forking Custom Metric Process Command =%s\n", __PRETTY_FUNCTION__, command);
    // posix_spawn, unlike posix_spawnp, does not search PATH, so the first word of the command has
    // to be a path to the program.
    pid_t pid = -1;
    // No shell, and no descriptors beyond the standard ones are handed over
    // (the daemon's own are close-on-exec).
    if (posix_spawn(&pid, args[0].data(), nullptr, nullptr, args.argv(), environ) != 0) {
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", __PRETTY_FUNCTION__, command);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "%s:%s started, pid = %d\n", __PRETTY_FUNCTION__, args[0].data(), static_cast<int>(pid));
    // A hung command must not stop the reports: it is killed after the
    // context interval and counts as one ended by a signal.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.custom_metric_timeout_ms);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return 1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // Reaps the killed child, which would otherwise stay as a zombie. It had not been
            // reaped when the signal was sent, so its pid could not have passed to another
            // process.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) {
        // An exit code keeps only 8 bits, so the metric lies between 0 and 255; exit(256) reports
        // 0.
        int code = WEXITSTATUS(status);
        dprintfx(D_FULLDEBUG, "%s:Setting Custom Metric Value to %d \n", __PRETTY_FUNCTION__, code);
        return code;
    }
    return 1;
}

// Marks everything for a full report. Old bits are cleared first so that an attribute outside
// fullReport does not stay marked. The run policy and the adapters keep bits of their own and are
// marked as well.
void StartdMachine::setChangeBits() {
    resetChangeBits();
    for (QV_Specification s : fullReport) setChangeBit(s);
    if (QvRunpolicy* p = getCurrentRunpolicy()) p->setChangeBits();
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = getFirstAdapter(c); a != nullptr; a = getNextAdapter(c)) a->setChangeBits();
    if (feature_list_in_full_.load()) setChangeBit(QV_VarFeatureList);
}

// The feature list goes into a full report only when the machine has no group or the group's name
// starts with '+'. The answer is stored, so setChangeBits sees a new group only after this has run
// again.
void StartdMachine::noteMachineGroup() {
    QvMachineGroup* g = get_machine_group();
    feature_list_in_full_ = g == nullptr || g->name().data()[0] == '+';
}

void StartdMachine::resetChangeBits() {
    changeBits().resetChangeBits();
    if (QvRunpolicy* p = getCurrentRunpolicy()) p->resetChangeBits();
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = getFirstAdapter(c); a != nullptr; a = getNextAdapter(c)) a->resetChangeBits();
}

void StartdMachine::displayChangebits() {
    dprintfx((D_ALWAYS | D_DISPLAY), "Displaying changebits for StartdMachine: %s\n", name().data());
    ChangeBits& cb = changeBits();
    for (int b = 0; b < cb.size(); ++b) {
        // Bit b belongs to attribute specOrigin + b + 1, so bit 0 is the first one after
        // specOrigin. encode uses the same mapping.
        auto spec = static_cast<QV_Specification>(specOrigin + b + 1);
        if (cb.isSet(spec)) dprintfx((D_ALWAYS | D_DISPLAY), "%s ", specification_name(spec));
    }
    dprintfx((D_ALWAYS | D_DISPLAY), "\n");
    if (QvRunpolicy* p = getCurrentRunpolicy()) p->displayChangeBits();
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = getFirstAdapter(c); a != nullptr; a = getNextAdapter(c)) a->displayChangeBits();
}

// Returns 1 when all went out and 0 at the first failure, when the stream may already hold earlier
// attributes. Routes other than reports go to the base class. A report carries the state first,
// changed or not, and then the attributes whose bits are set, in bit order. The bits are not
// cleared here.
int StartdMachine::encode(QvStream& s) {
    QvRunpolicy* p = getCurrentRunpolicy();
    if (dprintf_flag_is_set(D_MACHINE)) {
        string first(changeBitIsSet(QV_VarMachineRunpolicy) ? "IS marked changed" : "IS NOT marked changed");
        string second("is NOT APPLICABLE");
        if (p == nullptr) first += ", runpolicy object is NULL";
        else second = p->changeBits().isSet(QV_VarMaxTasksPerMachine) ? "IS marked changed" : "IS NOT marked changed";
        dprintfx(D_MACHINE, "%s: Routing machine %s outbound, QV_VarMachineRunpolicy %s, QV_VarMaxTasksPerMachine %s.\n",
                 __PRETTY_FUNCTION__, name().data(), first.data(), second.data());
    }
    if (!QvRunpolicy::isReportRoute(s)) return QvMachine::encode(s);

    auto one = [&](QV_Specification spec) -> int {
        if (route_variable(s, spec, __PRETTY_FUNCTION__)) {
            dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
                     static_cast<long>(spec), __PRETTY_FUNCTION__);
            return 1;
        }
        dprintfx(D_CATALOG | D_ALWAYS | D_DISPLAY, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(spec), static_cast<long>(spec), __PRETTY_FUNCTION__);
        return 0;
    };
    if (!one(QV_VarStartdState)) return 0;
    ChangeBits& cb = changeBits();
    for (int b = 0; b < cb.size(); ++b) {
        auto spec = static_cast<QV_Specification>(specOrigin + b + 1);
        if (!cb.isSet(spec)) continue;
        if (spec == QV_VarAdapterList) {
            const char* sim = std::getenv("QV_SIMULATOR");
            bool simulator = sim != nullptr && std::strcmp(sim, "1") == 0;
            int saved_locate = s.routeListLocate();
            if (simulator) s.routeListLocate(0);
            // Keeps evaluateSwitch, which takes this lock for writing, from changing the adapters
            // while they are sent. A failure is carried in ok to the end of the block, because the
            // lock, the refresh mode and the locate setting must be restored before returning.
            READ_LOCK(managed_resource_lock, "");
            int saved_mode = s.refreshRoute();
            int ok = 1;
            if (refreshAdapterList()) {
                ok = one(QV_VarRefreshAdapterList);
                // The receiver clears its list before it decodes this one.
                s.refreshRoute(0);
            }
            if (ok && adapterList().size() > 0) ok = one(QV_VarAdapterList);
            s.refreshRoute(saved_mode);
            RELEASE_LOCK(managed_resource_lock, "");
            if (simulator) s.routeListLocate(saved_locate);
            if (!ok) return 0;
            continue;
        }
        // Attributes without an entry write nothing.
        if (table().find(spec) == nullptr) continue;
        if (!one(spec)) return 0;
    }
    return 1;
}

// Gives one transaction to a queue of its own. The reference taken here keeps t alive until
// enQueue is done and is dropped after that; a null t is ignored.
void StartdMachine::queueSingleStartdTx(OutboundTransAction* t) {
    if (t == nullptr) return;
    t->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(t), t->display_ref());
    auto* q = new MachineStreamQueue(Startd::StartdService, startd_stream_port.load(), AfInet, MachineQueue::QV_TOL);
    q->enQueue(t, this);
    dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count decremented to %d\n", __PRETTY_FUNCTION__,
             q->identify().data(), q->display_ref() - 1);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(t), t->display_ref() - 1);
    t->rel_ref(nullptr);
    // Dropping the queue now would drop the transaction with it: the queue
    // is let go once it has delivered (or given up).
    Startd* sd = Startd::theStartd;
    if (sd == nullptr) {
        // Without a Startd there is no list to keep a thread in, so the caller itself waits for
        // the delivery.
        q->drain();
        q->rel_ref(nullptr);
        return;
    }
    std::lock_guard<std::mutex> g(sd->notify_threads_lock);
    // The thread holds q by plain pointer and lets it go itself, so rel_ref must come after drain.
    // notify_threads_lock is held while the vector grows.
    sd->notify_threads.emplace_back([q] {
        q->drain();
        q->rel_ref(nullptr);
    });
}

// Asks each switch adapter for its status again and marks the adapter list if anything differs.
// The write lock covers the whole walk, since encode reads the same adapters under the read lock.
void StartdMachine::evaluateSwitch() {
    WRITE_LOCK(managed_resource_lock, "");
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = getFirstAdapter(c); a != nullptr; a = getNextAdapter(c)) {
        // An aggregate's members are the machine's switch adapters too.
        std::vector<QvSwitchAdapter*> switches;
        if (a->isKindOf(QV_SwitchAdapterType)) switches.push_back(static_cast<QvSwitchAdapter*>(a));
        else if (a->isKindOf(QV_AggregateAdapterType)) {
            QvAdapterList& l = static_cast<QvAggregateAdapter*>(a)->managedAdapters();
            QvAdapterList::cursor_t mc = nullptr;
            for (QvAdapter* x = l.next(mc); x != nullptr; x = l.next(mc))
                if (x->isKindOf(QV_SwitchAdapterType)) switches.push_back(static_cast<QvSwitchAdapter*>(x));
        }
        for (QvSwitchAdapter* sw : switches) {
            // These values are copied before record_status runs, because afterwards the adapter
            // answers with the new ones. If the status call fails, nothing is compared.
            struct {
                uint64_t _minimum_window_size;
                uint64_t _maximum_window_size;
                uint64_t _adapter_memory;
                SimpleVector<int> _windows;
            } _old{sw->minWindowSize(), sw->maxWindowSize(), sw->adapterMemory(), SimpleVector<int>(0, 16)};
            const int n = sw->windowCount();
            for (int i = 0; i < n; ++i) _old._windows.insert(sw->windowId(i));
            SimpleVector<int> old_available(0, 16);
            sw->windowIds().getAvailableWidList(old_available);
            string msg;
            if (sw->record_status(msg) != 0) {
                dprintfx(D_ALWAYS, "%s\n", msg.data());
            } else {
                SimpleVector<int> available(0, 16), windows(0, 16);
                sw->windowIds().getAvailableWidList(available);
                const int m = sw->windowCount();
                for (int i = 0; i < m; ++i) windows.insert(sw->windowId(i));
                // The available window ids are compared as well as the full list, since a window
                // can go in or out of use while the list of windows stays the same.
                if (windows != _old._windows || sw->minWindowSize() != _old._minimum_window_size ||
                    sw->maxWindowSize() != _old._maximum_window_size || sw->adapterMemory() != _old._adapter_memory ||
                    available != old_available)
                    setChangebit(QV_VarAdapterList);
            }
            string text;
            sw->to_string(text);
            dprintfx(D_FULLDEBUG, "%s: (%p) %s\n", __PRETTY_FUNCTION__, static_cast<void*>(sw), text.data());
        }
    }
    RELEASE_LOCK(managed_resource_lock, "");
}
