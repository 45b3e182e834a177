#pragma once
// The master's file system monitor: one monitor per file system and measure
// (free bytes, free inodes) holding the node's daemon directories that lie on
// it, each with its thresholds (terminate, suspend, notify) that act when the
// measure falls below a range's lower bound and, once fallen, rises above its
// upper bound. A periodic timer checks every monitor of one set;
// Master::start_fs_monitor builds a new set at start-up and at every
// reconfiguration and hands the old timer to a thread of its own, which
// stops it and frees it with its monitors and thresholds.
//
// Threads: the first check of a set runs on the thread that builds it,
// inside the timer's constructor; later checks on the timer's thread, without
// the global control token (work gives it up). Thresholds are touched only
// by the checking thread, so nothing guards them.
//
// Ownership: the timer owns its monitors (deleted when the timer is), a
// monitor owns its thresholds. A threshold's master is borrowed (null: the
// actions only compose and log their text).
#include <sys/statfs.h>

#include <cstdint>

#include "thread/IntervalTimer.h"
#include "util/String.h"
#include "util/UiList.h"
#include "util/Vector.h"

class Master;

class Threshhold {
public:
    enum Direction { GOING_UP = 0, GOING_DOWN = 1 };

    Threshhold(const string& name, const string& unit, int64_t lower, int64_t upper, Master* master);
    virtual ~Threshhold();

    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(string&) {}
    virtual void highAction(string&) {}

    // One measurement: the low action when value falls below the lower
    // bound while waiting for a fall, the high action when it rises above
    // the upper bound while waiting for a rise. A value equal to a bound
    // does nothing.
    void check(int64_t value, string& msg);
    // Mails the administrators when there is a master.
    void tellAdministrator(string& subject, string& body);

    Direction direction() const { return _direction; }
    int64_t currentValue() const { return _current_value; }
    int64_t lower() const { return _lower_threshhold; }
    int64_t upper() const { return _upper_threshhold; }
    const string& name() const { return _name; }

    // Thresholds alive now (their freeing is seen by tests).
    static int liveCount();

protected:
    // "<name> has <what> <bound>\nit is currently at <current>" after msg.
    string compose(const string& msg, const char* what, int64_t bound) const;

    string _name;
    string _unit;
    int64_t _current_value = 0;
    int64_t _lower_threshhold;
    int64_t _upper_threshhold;
    Master* _master;
    int64_t _prev_value;
    Direction _direction = GOING_DOWN;
};

class NotifyThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(string& msg) override;
    void highAction(string& msg) override;
};

class SuspendThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void setLogs(int on) override { setFlag(LOGS, on); }
    void setSavelogs(int on) override { setFlag(SAVELOGS, on); }
    void setSchedd(int on) override { setFlag(SCHEDD, on); }
    void setStartd(int on) override { setFlag(STARTD, on); }
    void setHistory(int on) override { setFlag(HISTORY, on); }
    void setReservationHistory(int on) override { setFlag(RESERVATION_HISTORY, on); }
    void lowAction(string& msg) override;
    void highAction(string& msg) override;

    // The flags, bit 0 the logs up to bit 5 the reservation history.
    unsigned flags() const { return _flags; }

private:
    enum Flag { LOGS = 0, SAVELOGS, SCHEDD, STARTD, HISTORY, RESERVATION_HISTORY };
    void setFlag(Flag f, int on) { _flags = (_flags & ~(1u << f)) | (static_cast<unsigned>(on & 1) << f); }
    bool has(Flag f) const { return (_flags >> f) & 1u; }
    // Low (off) or high (on): the text's flag lines, the drains or resumes at
    // once, the switches after the mail.
    void act(string& msg, bool on);

    unsigned _flags = 0;
};

class TerminateThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(string& msg) override;
};

class FileSystemMonitor {
public:
    // Every statfs of the monitors goes through here (tests set their own).
    typedef int (*StatfsFunction)(const char* path, struct statfs* buf);
    static StatfsFunction statfs_function;

    // Stores dir as the first directory and takes its file system's record.
    explicit FileSystemMonitor(const string& dir);
    virtual ~FileSystemMonitor();
    FileSystemMonitor(const FileSystemMonitor&) = delete;
    FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

    virtual void check() = 0;

    void addDir(const string& dir);
    void addThreshhold(Threshhold* t);
    // statfs of the first directory into the record: 1 (also without a
    // directory), 0 when it fails (the record stays).
    int refresh();
    void setLogs(int on);
    void setSavelogs(int on);
    void setSchedd(int on);
    void setStartd(int on);
    void setHistory(int on);
    void setReservationHistory(int on);

    const Vector<string>& directories() const { return _directories; }
    UiList<Threshhold>& threshholds() { return _threshholds; }
    const string& msg() const { return _msg; }
    const struct statfs& fsInfo() const { return _fs_info; }

    static int liveCount();

protected:
    // The shared part of the two checks: refresh, the text, the log line and
    // the thresholds.
    void checkValue(const char* function, int64_t (*measure)(const struct statfs&), const char* format,
                    const char* unit);
    // The monitor of list on dir's file system (dir added to it), or a new
    // one appended; null when statfs fails or (inodes) on a Reiser file
    // system.
    static FileSystemMonitor* locate(const char* function, string& dir, UiList<FileSystemMonitor>& list, bool inodes);

    Vector<string> _directories{0, 5};
    UiList<Threshhold> _threshholds;
    string _msg;
    struct statfs _fs_info {};
};

class FileSystemSizeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    static FileSystemMonitor* create(string& dir, UiList<FileSystemMonitor>& list);
    void check() override;
};

class FileSystemInodeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    // The file system type that has no inode limit.
    static constexpr long ReiserType = 0x52654973;
    static FileSystemMonitor* create(string& dir, UiList<FileSystemMonitor>& list);
    void check() override;
};

class FileSystemIntervalTimer : public IntervalTimer {
public:
    // Takes the monitors of the list over (the list keeps its pointers),
    // checks them all once on this thread, then every minutes × 60,000 ms.
    FileSystemIntervalTimer(UiList<FileSystemMonitor>& monitors, int minutes);
    // Stops the timer, waits for a running check, frees the monitors.
    ~FileSystemIntervalTimer() override;

    void IntervalAction() override;
    void work();
    // Stops the timer, waits for a running check and deletes the timer.
    void destroy();
    static void destroy(void* timer);

    int interval() const { return _interval; }
    int monitorCount() const { return _monitor_count; }
    FileSystemMonitor* monitor(int i) const { return _monitors[i]; }

private:
    int _interval;
    FileSystemMonitor** _monitors;
    int _monitor_count;
};
