#pragma once
// The startd's record of its own node: what it measures (memory, paging,
// large pages, disk, /tmp, load, idle time, custom metric), the startd
// state, the job classes' drain state, and the incremental encoding of all
// of it for the managers. Every reported value changes under the machine
// lock ("lock for machine <name>"), which is taken before the group
// instance's lock.
#include <atomic>

#include "config/QvMachine.h"
#include "thread/Semaphore.h"
#include "util/String.h"
#include "util/Vector.h"

class Step;

class StartdMachine : public QvMachine {
public:
    // What the node's configuration gives the measurements.
    struct Settings {
        string kbd_device;
        string mouse_device;
        string custom_metric_command;
        string execute_dir;
        // Milliseconds the custom metric command may run (the context interval).
        int custom_metric_timeout_ms = 300000;
    };

    StartdMachine();
    explicit StartdMachine(const char* name);
    ~StartdMachine() override;

    // The process's machine creator.
    static QvMachine* createStartdMachine(const char* name);
    // The process's own machine (set by the startd at start-up), or null.
    static StartdMachine* local();
    static void setLocal(StartdMachine* m);

    Settings& settings() { return settings_; }

    // The machine lock, traced as "lock for machine <name>".
    void writeLock(const char* who);
    void unLock(const char* who);
    bool lockedByThisThread() const;
    // A job routed here carries this process's own machine record, whose run
    // policy and classes admissions change under the machine lock: routing
    // a job holds that lock (none when there is no local machine, or when
    // this thread holds it already).
    class RouteLock {
    public:
        explicit RouteLock(const char* who);
        ~RouteLock();
        RouteLock(const RouteLock&) = delete;
        RouteLock& operator=(const RouteLock&) = delete;

    private:
        StartdMachine* held_;
        const char* who_;
    };

    // While one is alive on a thread, a job decoded there carries another
    // daemon's copy of this process's own machine: its values are read and
    // thrown away, so the startd's own record keeps what it measured.
    class ForeignJob {
    public:
        ForeignJob();
        ~ForeignJob();
        ForeignJob(const ForeignJob&) = delete;
        ForeignJob& operator=(const ForeignJob&) = delete;
    };
    int route_payload(QvStream& s) override;

    // Start-up: reported values and the startd state.
    void reset();
    void initState();
    void getStateInfo(string& out);
    void timeStamp(int t);

    void drain_class(Vector<string> classes);
    void resume_class(Vector<string> classes);
    // 1 when START holds for the step on this machine.
    int jobMatch(Step* step);

    void setCurrentRunpolicy(QvRunpolicy* p) override;
    void set_hierarchical_level_delay(double d) override;
    // Kilobytes in, megabytes stored (rounded at 512 KB).
    void set_free_real_memory(int64_t kilobytes) override;
    void set_mach_operating_system(int) {}
    void set_startd_qvversion(const string&) {}
    void update_supported_freqs(int cpu);
    void update_current_frequency(int cpu);

    // Measurements.
    void memoryRealVirtual();
    void evaluateLoad();
    void evaluateConfig();
    int64_t calcDisk(const char* dir);
    int userIdleTime();
    int ttyIdleTime(const string& device);
    int forkCustomMetric(const char* command);
    // The node's topology from the kernel's files; 1 when the CPU, MCM or
    // core manager changed (the caller marks it for the report).
    int evaluateCPU();
    int evaluateMCM();
    int evaluatePCore();
    // Refreshes the switch adapters under the managed-resource lock and
    // marks QV_VarAdapterList when windows, window sizes or memory changed.
    void evaluateSwitch();
    // Serialises every change of adapter windows; the report reads the
    // adapter list under it.
    Semaphore managed_resource_lock{1, 0};
    // Finds an SMT state changed outside the daemon (never on a node
    // without SMT).
    void evaluateSMT();
    // The node's SMT state now, into *state; 0.
    int buildSmtOrigState(int* state);
    // The name of an SMT state ("SMT_ENABLED").
    static const char* smtStateName(int state);
    void initAdapters() {}

    // Records whether the machine's group is a generated one ("+" name) or
    // missing, which puts the feature list into a full report. Called where
    // the configuration cannot change under it (start-up, rereads): a reread
    // replaces the groups, so the report never reads the group itself.
    void noteMachineGroup();

    // Change bits of the report.
    void setChangeBits();
    void setChangebit(QV_Specification s) { setChangeBit(s); }
    void resetChangeBits();
    void displayChangebits();

    int encode(QvStream& s) override;

    // Sends one transaction to the startd of this (remote) machine over a
    // queue of its own, which lives until the transaction has gone.
    // (The port is QvMachine::startd_stream_port, which the startd sets.)
    void queueSingleStartdTx(OutboundTransAction* t);

    int first_time = 1;
    std::atomic<int> last_x_event{0};
    int user_idle = 0;
    int last_idle_update = 0;
    int prev_start = 1;
    long total_nonpinned_memory = 0;

    // Where the idle time takes "now" from (tests move it).
    static time_t (*clock)();

private:
    void lockName(char (&buf)[160]) const;
    Semaphore _lock{1, 0};
    std::atomic<long> lock_owner_{0};
    Settings settings_;
    std::atomic<bool> feature_list_in_full_{true};
};
