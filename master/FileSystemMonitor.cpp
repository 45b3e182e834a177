/*
 * Watches the free bytes and free inodes of the file systems that hold the daemons' directories,
 * and reacts when they run low or recover. Master::start_fs_monitor groups directories by file
 * system id into monitors, gives each new monitor three thresholds and passes the set to a timer.
 * On each tick the timer has every monitor run statfs once and feed the result to its thresholds,
 * which mail, drain, switch features off or shut the master down. A threshold remembers its
 * direction and previous value, so an action runs on a crossing and not on each check.
 */
#include "master/FileSystemMonitor.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "master/Master.h"
#include "thread/Thread.h"
#include "util/ScaledNumber.h"
#include "util/dprintf.h"

namespace {

// Atomic because an old set may be freed on its own thread while start_fs_monitor builds the next
// one.
std::atomic<int> live_threshholds{0};
std::atomic<int> live_monitors{0};

// The two words of a file system id.
unsigned fsidWord(const struct statfs& s, int i) { return static_cast<unsigned>(s.f_fsid.__val[i]); }

// Both words must match, since the id is the pair and one equal word proves nothing.
bool sameFileSystem(const struct statfs& a, const struct statfs& b) {
    return fsidWord(a, 0) == fsidWord(b, 0) && fsidWord(a, 1) == fsidWord(b, 1);
}

// Both factors are widened before the multiplication so the product is formed in 64 bits:
// 4096-byte blocks times 1,000,000 free blocks is 4,096,000,000, already too large for a signed
// 32-bit int. f_bfree also counts blocks reserved for the superuser.
int64_t freeBytes(const struct statfs& s) {
    return static_cast<int64_t>(s.f_bsize) * static_cast<int64_t>(s.f_bfree);
}

int64_t freeInodes(const struct statfs& s) { return static_cast<int64_t>(s.f_ffree); }

}  // namespace

// ---- Thresholds.

Threshhold::Threshhold(const string& name, const string& unit, int64_t lower, int64_t upper, Master* master)
    : _name(name), _unit(unit), _lower_threshhold(lower), _upper_threshhold(upper), _master(master),
      // A measure already below the lower bound at the first check falls.
      _prev_value(lower < INT64_MAX ? lower + 1 : lower) {
    // The initial previous value of lower + 1 makes the first check a crossing if the measure is
    // already low. At INT64_MAX the addition would overflow, so lower itself is used, which still
    // passes the >= test in check.
    ++live_threshholds;
}

Threshhold::~Threshhold() { --live_threshholds; }

int Threshhold::liveCount() { return live_threshholds.load(); }

// The gap between the bounds keeps a hovering measure from firing repeatedly. With lower 100 and
// upper 200, readings of 90, 110, 95, 201 give one low action at 90, nothing at 110 or 95 because
// a rise is now awaited, and one high action at 201.
void Threshhold::check(int64_t value, string& msg) {
    // Stored before the actions run, because compose prints it as the current amount.
    _current_value = value;
    if (_direction == GOING_DOWN) {
        if (_prev_value >= _lower_threshhold && value < _lower_threshhold) {
            lowAction(msg);
            _direction = GOING_UP;
        }
    }
    // Tested after the fall in the same call, but a value just found below the lower bound cannot
    // also exceed the upper one as long as lower <= upper.
    if (_direction == GOING_UP) {
        if (_prev_value <= _upper_threshhold && value > _upper_threshhold) {
            highAction(msg);
            _direction = GOING_DOWN;
        }
    }
    // Updated whether or not an action ran, so the next call compares against this reading. The
    // actions above still need the older one in their conditions.
    _prev_value = value;
}

void Threshhold::tellAdministrator(string& subject, string& body) {
    if (_master) _master->mail_to_admin(subject, body, 0);
}

// Works on a copy of msg, which is the monitor's stored text and is handed to each of its
// thresholds in turn.
string Threshhold::compose(const string& msg, const char* what, int64_t bound) const {
    string body(msg);
    body += "\n";
    body += _name;
    body += what;
    body += ScaledNumber::format(bound, _unit.data());
    body += "\nit is currently at ";
    body += ScaledNumber::format(_current_value, _unit.data());
    return body;
}

void NotifyThreshhold::lowAction(string& msg) {
    string subject(_name);
    subject += " Low";
    string body = compose(msg, " has fallen below the specified lower Notify threshhold of ", _lower_threshhold);
    dprintfx(D_ALWAYS, "%s\n", body.data());
    tellAdministrator(subject, body);
}

void NotifyThreshhold::highAction(string& msg) {
    string subject("Filesystem Space recovered");
    string body =
        compose(msg, " has recovered and is now above specified upper Notify threshhold of ", _upper_threshhold);
    dprintfx(D_ALWAYS, "%s\n", body.data());
    tellAdministrator(subject, body);
}

void SuspendThreshhold::lowAction(string& msg) { act(msg, false); }

void SuspendThreshhold::highAction(string& msg) { act(msg, true); }

// One body serves both directions so that the text, the daemon commands and the switches follow
// the same flags. Without a master the text is still composed and logged, but nothing is drained
// or switched.
void SuspendThreshhold::act(string& msg, bool on) {
    string subject(on ? "Quarvel resumed" : "Quarvel suspended");
    string body = on ? compose(msg, " has risen above the upper Suspend threshhold of ", _upper_threshhold)
                     : compose(msg, " has fallen below the specified lower Suspend threshhold of ", _lower_threshhold);
    if (has(LOGS)) body += on ? "\nQuarvel logs are being resumed" : "\nQuarvel logs are being stopped";
    if (has(SAVELOGS)) body += on ? "\nQuarvel savelogs are being resumed" : "\nQuarvel savelogs are being stopped";
    // The daemons are drained (or resumed) at once, before the mail.
    if (has(SCHEDD)) {
        body += on ? "\nSchedd is being resumed" : "\nSchedd is being drained";
        // Argument 1 addresses the Schedd and 2, below, the Startd, for both drain and resume.
        if (_master) on ? _master->sendResumeCommand(1) : _master->sendDrainCommand(1);
    }
    if (has(STARTD)) {
        body += on ? "\nStartd is being resumed" : "\nStartd is being drained";
        if (_master) on ? _master->sendResumeCommand(2) : _master->sendDrainCommand(2);
    }
    if (has(HISTORY)) body += on ? "\nAccounting is being turned on" : "\nAccounting is being turned off";
    if (has(RESERVATION_HISTORY))
        body += on ? "\nReservation accounting is being turned on" : "\nReservation accounting is being turned off";
    dprintfx(D_ALWAYS, "%s\n", body.data());
    tellAdministrator(subject, body);
    if (_master == nullptr) return;
    const int v = on ? 1 : 0;
    // The switches come last so that, on a fall, the text above is logged before this call turns
    // the logs off.
    if (has(LOGS)) _master->enableLogs(v);
    if (has(SAVELOGS)) _master->enableSavelogs(v);
    if (has(HISTORY)) _master->enableAccounting(v);
    if (has(RESERVATION_HISTORY)) _master->enableReservationAccounting(v);
}

// There is no matching highAction: a rise above the upper bound runs the empty base version and
// only re-arms the threshold for another fall.
void TerminateThreshhold::lowAction(string& msg) {
    string subject("Quarvel terminated");
    string body("Quarvel is being terminated because ");
    body += compose(msg, " has fallen below the specified lower Terminate threshhold of ", _lower_threshhold);
    // Written even while the logs are off, then they are left as they were.
    const int previous = _master ? _master->enableLogs(1) : 1;
    dprintfx(D_ALWAYS, "%s\n", body.data());
    if (_master) _master->enableLogs(previous);
    tellAdministrator(subject, body);
    // Shutdown is requested after the log line and the mail, so both have been issued by then.
    if (_master) _master->sigShutdown();
}

// ---- Monitors.

FileSystemMonitor::StatfsFunction FileSystemMonitor::statfs_function = ::statfs;

// The record taken here is what locate compares with later directories to decide whether they
// share this monitor.
FileSystemMonitor::FileSystemMonitor(const string& dir) {
    _directories.insert(dir);
    statfs_function(dir.data(), &_fs_info);
    ++live_monitors;
}

FileSystemMonitor::~FileSystemMonitor() {
    while (Threshhold* t = _threshholds.delete_first()) delete t;
    --live_monitors;
}

int FileSystemMonitor::liveCount() { return live_monitors.load(); }

// Directories are compared as text, so one that serves two purposes under the same spelling
// appears once in the message.
void FileSystemMonitor::addDir(const string& dir) {
    for (int i = 0; i < _directories.size(); ++i)
        if (_directories[i] == dir) return;
    _directories.insert(dir);
}

// The monitor owns t from here on and deletes it in its destructor. Insertion order is also the
// order in which checkValue runs the thresholds.
void FileSystemMonitor::addThreshhold(Threshhold* t) { _threshholds.insert_last(t); }

// One directory is enough, because locate adds only directories whose file system id matches.
int FileSystemMonitor::refresh() {
    if (_directories.size() == 0) return 1;
    struct statfs s;
    // Read into a local first, so a failed call cannot disturb the last good record.
    if (statfs_function(_directories[0].data(), &s) != 0) return 0;
    _fs_info = s;
    return 1;
}

// Calls one method on each threshold present at that moment. The base class's setters do nothing,
// so the flags end up only in the suspend threshold, and calling a setter before the thresholds
// are added would have no effect.
#define QV_FOR_EACH_THRESHHOLD(call)                                    \
    do {                                                                \
        UiLink<Threshhold>* cur = nullptr;                              \
        while (Threshhold* t = _threshholds.next(cur)) t->call;         \
    } while (0)

void FileSystemMonitor::setLogs(int on) { QV_FOR_EACH_THRESHHOLD(setLogs(on)); }
void FileSystemMonitor::setSavelogs(int on) { QV_FOR_EACH_THRESHHOLD(setSavelogs(on)); }
void FileSystemMonitor::setSchedd(int on) { QV_FOR_EACH_THRESHHOLD(setSchedd(on)); }
void FileSystemMonitor::setStartd(int on) { QV_FOR_EACH_THRESHHOLD(setStartd(on)); }
void FileSystemMonitor::setHistory(int on) { QV_FOR_EACH_THRESHHOLD(setHistory(on)); }
void FileSystemMonitor::setReservationHistory(int on) { QV_FOR_EACH_THRESHHOLD(setReservationHistory(on)); }

#undef QV_FOR_EACH_THRESHHOLD

void FileSystemMonitor::checkValue(const char* function, int64_t (*measure)(const struct statfs&), const char* format,
                                   const char* unit) {
    if (!refresh()) {
        // Saved at once, since the logging call may change errno before strerror reads it.
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n", function,
                 _directories[0].data(), strerror(e));
        // No threshold sees a failed reading, so their previous values and directions stay as they
        // were until a statfs succeeds.
        return;
    }
    // Built once, at the first check, and reused. Directories added after that would not show up
    // in it; start_fs_monitor adds them all before it creates the timer.
    if (_msg.empty()) {
        char id[32];
        snprintf(id, sizeof id, "%x %x", fsidWord(_fs_info, 0), fsidWord(_fs_info, 1));
        _msg = "Filesystem ID = ";
        _msg += id;
        _msg += "\nDirectory(ies) =";
        for (int i = 0; i < _directories.size(); ++i) {
            if (i > 0) _msg += ", ";
            _msg += _directories[i];
        }
    }
    const int64_t value = measure(_fs_info);
    dprintfx(D_FULLDEBUG, format, function, _msg.data(), ScaledNumber::format(value, unit).data());
    UiLink<Threshhold>* cur = nullptr;
    while (Threshhold* t = _threshholds.next(cur)) t->check(value, _msg);
}

void FileSystemSizeMonitor::check() {
    checkValue(__PRETTY_FUNCTION__, freeBytes, "%s: FileSystemMonitor for %s is %s bytes\n", "B");
}

void FileSystemInodeMonitor::check() {
    checkValue(__PRETTY_FUNCTION__, freeInodes, "%s: FileSystemMonitor for %s is %s\n", "");
}

// Finds or creates the monitor for dir's file system. The caller can tell the two apart only by
// whether the list grew.
FileSystemMonitor* FileSystemMonitor::locate(const char* function, string& dir, UiList<FileSystemMonitor>& list,
                                             bool inodes) {
    const char* kind = inodes ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor";
    struct statfs s;
    if (statfs_function(dir.data(), &s) != 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", function, kind,
                 dir.data(), strerror(e));
        return nullptr;
    }
    if (inodes) {
        // Decided before the list is searched, so the caller gets null just as for a failed
        // statfs, and the directory can still have a size monitor.
        if (static_cast<long>(s.f_type) == FileSystemInodeMonitor::ReiserType) {
            dprintfx(D_ALWAYS,
                     "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem which does not "
                     "limit the number of inodes.\n",
                     dir.data());
            return nullptr;
        }
        dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", function, dir.data(), fsidWord(s, 0),
                 fsidWord(s, 1), static_cast<unsigned>(s.f_type));
    } else {
        dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x\n", function, dir.data(), fsidWord(s, 0),
                 fsidWord(s, 1));
    }
    UiLink<FileSystemMonitor>* cur = nullptr;
    while (FileSystemMonitor* m = list.next(cur)) {
        if (sameFileSystem(m->_fs_info, s)) {
            m->addDir(dir);
            return m;
        }
    }
    dprintfx(D_FULLDEBUG, "%s: creating new %s\n", function, kind);
    FileSystemMonitor* m = inodes ? static_cast<FileSystemMonitor*>(new FileSystemInodeMonitor(dir))
                                  : static_cast<FileSystemMonitor*>(new FileSystemSizeMonitor(dir));
    list.insert_last(m);
    return m;
}

FileSystemMonitor* FileSystemSizeMonitor::create(string& dir, UiList<FileSystemMonitor>& list) {
    return locate(__PRETTY_FUNCTION__, dir, list, false);
}

FileSystemMonitor* FileSystemInodeMonitor::create(string& dir, UiList<FileSystemMonitor>& list) {
    return locate(__PRETTY_FUNCTION__, dir, list, true);
}

// ---- The timer.

FileSystemIntervalTimer::FileSystemIntervalTimer(UiList<FileSystemMonitor>& monitors, int minutes)
    : _interval(minutes * 60000), _monitors(new FileSystemMonitor*[monitors.count() > 0 ? monitors.count() : 1]),
      _monitor_count(0) {
    // The pointers are copied into an array sized from the list, with at least one slot, and this
    // timer becomes the owner of the monitors.
    UiLink<FileSystemMonitor>* cur = nullptr;
    while (FileSystemMonitor* m = monitors.next(cur)) _monitors[_monitor_count++] = m;
    // The first check finishes before the interval is armed, so it cannot overlap a periodic one.
    // An interval of 5 minutes is armed as 300,000 ms.
    work();
    update_interval(_interval);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() {
    // Stop first, then wait, then free: a check still running on the timer's thread uses the
    // monitors deleted below.
    update_interval(0);
    wait_till_inactive();
    for (int i = 0; i < _monitor_count; ++i) delete _monitors[i];
    delete[] _monitors;
}

void FileSystemIntervalTimer::IntervalAction() { work(); }

void FileSystemIntervalTimer::work() {
    // Transactions go on while statfs runs and the mails go out.
    const bool held = Thread::hasControl();
    // Given up only if this thread holds it, and taken back afterwards, so a caller that came in
    // with control leaves with it. The timer's own thread may arrive without it.
    if (held) Thread::loseControl();
    for (int i = 0; i < _monitor_count; ++i) _monitors[i]->check();
    if (held) Thread::gainControl();
}

// Only for a timer made with new, and the pointer is dead on return. Stopping before the delete
// means no IntervalAction is running when destruction begins.
void FileSystemIntervalTimer::destroy() {
    update_interval(0);
    wait_till_inactive();
    delete this;
}

// Has the plain function shape that Thread::start needs, with the timer passed as the untyped
// argument.
void FileSystemIntervalTimer::destroy(void* timer) { static_cast<FileSystemIntervalTimer*>(timer)->destroy(); }

// ---- The master's part.

namespace {

// The directory of a file path: up to and including its last "/", or ".".
string directoryOf(const string& path) {
    // The slash itself is kept: "/a/b/history" gives "/a/b/", "/history" gives "/", and "history"
    // gives ".".
    const char* slash = strrchr(path.data(), '/');
    if (slash == nullptr) return string(".");
    return string(path.data(), static_cast<int>(slash - path.data()) + 1);
}

// What differs between the six directory purposes. start is used as a format and must hold exactly
// one %s for the directory.
struct Kind {
    const char* start;
    const char* skip;  // null: never skipped
    const char* what;  // the object messages' ending
    void (FileSystemMonitor::*flag)(int);
};

// Indexed together with dirs in start_fs_monitor, so the order of the two must stay the same.
const Kind kinds[] = {
    {"Initializing file system monitor for log directory: %s\n", nullptr, "log files", &FileSystemMonitor::setLogs},
    {"Initializing file system monitor for savelogs directory: %s\n", "savelogs is empty -- will not monitor\n",
     "savelog files", &FileSystemMonitor::setSavelogs},
    {"Initializing file system monitor for spool directory: %s\n", "Schedd not running here -- will not monitor spool\n",
     "spool", &FileSystemMonitor::setSchedd},
    {"Initializing file system monitor for execute directory: %s\n",
     "Startd not running here -- will not monitor execute directory\n", "executable files",
     &FileSystemMonitor::setStartd},
    {"Initializing file system monitor for history directory: %s\n",
     "Accounting not enabled here -- will not monitor history file\n", "history directory",
     &FileSystemMonitor::setHistory},
    {"Initializing file system monitor for reservation history directory: %s\n",
     "Reservation accounting not enabled here -- will not monitor reservation history file\n",
     "reservation history directory", &FileSystemMonitor::setReservationHistory},
};

}  // namespace

// Used for the first start and for each reconfiguration. Thresholds of a new set start out waiting
// for a fall, so a file system that is still low triggers its low action again.
void Master::start_fs_monitor() {
    QvCluster* cluster = QvConfig::this_cluster;
    if (cluster == nullptr) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n",
                 __PRETTY_FUNCTION__);
        // Returns before the old timer is touched, so an existing set keeps running.
        return;
    }
    // The old set is retired before the interval is looked at, which is how a reconfiguration to
    // an interval below 1 turns monitoring off.
    if (fs_timer != nullptr) {
        FileSystemIntervalTimer* old = fs_timer;
        fs_timer = nullptr;
        // Destroying waits for a running check, which may be busy with statfs or mail, so it is
        // moved to another thread. If that thread cannot be started, the wait happens here
        // instead.
        if (Thread::start(Thread::default_attrs, FileSystemIntervalTimer::destroy, old, Thread::NO_CONFIG_LOCK_AT_STARTUP,
                          "FileSystemIntervalTimer::destroy") < 0)
            old->destroy();
    }
    const FsMonitorSettings s = cluster->fsMonitor();
    if (s.interval < 1) {
        dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
                 __PRETTY_FUNCTION__, s.interval);
        return;
    }

    int schedd_here = 0, startd_here = 0;
    if (QvMachine* local = QvMachine::find_machine(HostResolver::localName().data())) {
        schedd_here = local->schedd_runs_here();
        startd_here = local->startd_runs_here();
        // Gives back the reference obtained from find_machine once the two answers are copied out.
        local->rel_ref(__PRETTY_FUNCTION__);
    }
    // An entry left empty means that purpose is not monitored. The history directories need both a
    // local Schedd and their accounting setting.
    string dirs[6];
    dirs[0] = s.log_dir;
    if (cluster->saveLogs() == 1) dirs[1] = s.savelogs_dir;
    if (schedd_here) dirs[2] = s.spool_dir;
    if (startd_here) dirs[3] = s.execute_dir;
    if (schedd_here && s.accounting) dirs[4] = directoryOf(s.history_file);
    if (schedd_here && s.reservation_accounting) dirs[5] = directoryOf(s.reservation_history_file);

    // Named objects keep the formatted texts alive while the log call below uses their c_str
    // pointers.
    const ScaledNumber b[12] = {
        {s.size_notify.lower, "B"},     {s.size_notify.upper, "B"},     {s.size_suspend.lower, "B"},
        {s.size_suspend.upper, "B"},    {s.size_terminate.lower, "B"},  {s.size_terminate.upper, "B"},
        {s.inode_notify.lower, ""},     {s.inode_notify.upper, ""},     {s.inode_suspend.lower, ""},
        {s.inode_suspend.upper, ""},    {s.inode_terminate.lower, ""},  {s.inode_terminate.upper, ""},
    };
    dprintfx(D_FULLDEBUG,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s bytes\n\tFilesystem "
             "Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes to %s bytes "
             "\n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s bytes to %s bytes "
             "\n\tInode Size Terminate range = %s bytes to %s bytes \n",
             __PRETTY_FUNCTION__, s.interval, s.interval == 1 ? "" : "s", b[0].c_str(), b[1].c_str(), b[2].c_str(),
             b[3].c_str(), b[4].c_str(), b[5].c_str(), b[6].c_str(), b[7].c_str(), b[8].c_str(), b[9].c_str(),
             b[10].c_str(), b[11].c_str());

    // Separate lists, because both measures of one file system have the same id and locate would
    // otherwise return a size monitor for an inode request.
    UiList<FileSystemMonitor> sizes, inodes;
    for (int k = 0; k < 6; ++k) {
        const Kind& kind = kinds[k];
        if (dirs[k].empty()) {
            if (kind.skip) dprintfx(D_FULLDEBUG, "%s", kind.skip);
            continue;
        }
        dprintfx(D_FULLDEBUG, kind.start, dirs[k].data());
        struct Measure {
            UiList<FileSystemMonitor>& list;
            FileSystemMonitor* (*create)(string&, UiList<FileSystemMonitor>&);
            const FsMonitorSettings::Range &terminate, &suspend, &notify;
            const char* name;
            const char* unit;
            const char* object;  // "filesystem" or "inode"
        } const measures[] = {
            {sizes, FileSystemSizeMonitor::create, s.size_terminate, s.size_suspend, s.size_notify, "File System Size",
             "B", "filesystem"},
            {inodes, FileSystemInodeMonitor::create, s.inode_terminate, s.inode_suspend, s.inode_notify,
             "Available Inodes", "", "inode"},
        };
        for (const Measure& m : measures) {
            // An unchanged count after create means dir joined an existing monitor, which already
            // has its thresholds and only needs another flag. With logs and spool on one file
            // system, the logs create the monitor and the spool adds its flag, leaving suspend
            // flags of 1 + 4 = 5.
            const int before = m.list.count();
            FileSystemMonitor* mon = m.create(dirs[k], m.list);
            if (mon == nullptr) continue;
            if (m.list.count() == before) {
                (mon->*kind.flag)(1);
                dprintfx(D_FULLDEBUG, "Found existing %s object for %s\n", m.object, kind.what);
                continue;
            }
            const string name(m.name), unit(m.unit);
            // Terminate, suspend, notify is also the order of action, and one steep fall can
            // trigger all three in a single check. The flag is set after the three are added
            // because the setter reaches only thresholds already in the list.
            mon->addThreshhold(new TerminateThreshhold(name, unit, m.terminate.lower, m.terminate.upper, this));
            mon->addThreshhold(new SuspendThreshhold(name, unit, m.suspend.lower, m.suspend.upper, this));
            mon->addThreshhold(new NotifyThreshhold(name, unit, m.notify.lower, m.notify.upper, this));
            (mon->*kind.flag)(1);
            dprintfx(D_FULLDEBUG, "Create %s object for %s\n", m.object, kind.what);
        }
    }
    // Size monitors first, then inode monitors.
    while (FileSystemMonitor* m = inodes.delete_first()) sizes.insert_last(m);
    // The constructor runs the first check on this thread, so mails, drains or a shutdown request
    // can happen before fs_timer is assigned.
    fs_timer = new FileSystemIntervalTimer(sizes, s.interval);
}

// Unlike a restart, this destroys the timer on the calling thread and returns only after a running
// check has ended and the set is freed. Calling it with no timer does nothing.
void Master::stop_fs_monitor() {
    FileSystemIntervalTimer* t = fs_timer;
    fs_timer = nullptr;
    if (t) t->destroy();
}
