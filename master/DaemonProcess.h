#pragma once
// The record of one daemon the master runs on its node: its configured name,
// program, log and core dump directory, the communication directory and the
// restart limit. It builds the daemon's command line, starts it as a child
// (as root), sends it signals and counts its restarts.
//
// References: the master's table holds one while the record is in a slot;
// the supervision thread one while it runs; the waiting thread of a stopped
// record takes over the table's. The last rel_ref deletes the record.
//
// _lock guards _runs_here, _restarts, the names and paths that validate
// rewrites and the start of the child; the supervision thread never holds it
// while it waits for the child or mails, so terminateDaemon is never blocked
// for a daemon's lifetime. Where the master's daemon_list_lock is held as
// well, that one is taken first.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "thread/Event.h"
#include "thread/Process.h"
#include "util/String.h"

class DaemonProcess : public Process {
public:
    enum daemon_term_rc {
        MASTER_DIRECTED_TERMINATION = 0,
        INSUFFICIENT_MEMORY = 1,
        RESTARTS_EXCEEDED = 2,
        UNSPECIFIED_TERMINATION = 3
    };

    // The record of the daemon at that index (Master::daemon_index), with no
    // reference yet; null for any other index.
    static DaemonProcess* allocateDaemonProcess(int index);

    explicit DaemonProcess(const char* name);
    ~DaemonProcess() override;

    // In the child when the program cannot be executed: one line on its
    // standard error (the child then exits with 127).
    void exec_failure() override;

    // Rereads the configuration (configParms); 1 when the daemon can be
    // started, -1 (logged) when not.
    virtual int validate();
    // Starts the child with the command line; negative when no child could
    // be created. The caller is root.
    virtual int spawn();
    virtual void configParms();
    // For any result but MASTER_DIRECTED_TERMINATION: the master shuts down.
    virtual void endDaemon(int rc);
    // The daemon's argument vector (its name first).
    virtual std::vector<std::string> commandLine() const;

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref();

    void sendSignal(int sig);
    void reconfigDaemon();
    void terminateDaemon();
    void decrementRestartCount();
    // Hands the stopped record to a thread that waits for the child's end and
    // then releases one reference (the table's, which the caller gives up).
    void InitWaitForTermination();

    // The supervision thread (none with "-n").
    int startDaemonThread();
    static void startDaemon(void* record);
    int runDaemon();

    int runsHere();
    int restarts();

    string _name, _executable, _log, _coredumpdir, _comm_directory;
    int _restarts_per_hour = 0;

protected:
    // The table's base part: the communication directory and the limit.
    void baseConfigParms();
    void fromProgram(int central_roles_daemon);

    std::mutex ref_lock;
    int ref_count = 0;
    std::mutex _lock;
    Event _event;
    int _runs_here = 1;
    int _restarts = 0;
    // The supervision thread made its first start (or failed to): the
    // daemons start in index order.
    std::mutex first_mtx_;
    std::condition_variable first_cv_;
    bool first_done_ = false;
    void firstStartDone();
    // Formatted before the fork: the child only writes it.
    char exec_failure_text_[512] = {};
};

class CMProcess : public DaemonProcess {
public:
    CMProcess();
    void configParms() override;
};
class ScheddProcess : public DaemonProcess {
public:
    ScheddProcess();
    void configParms() override;
};
class StartdProcess : public DaemonProcess {
public:
    StartdProcess();
    void configParms() override;
    int validate() override;
    std::vector<std::string> commandLine() const override;
    int _start_drained = 0;
};
class KbddProcess : public DaemonProcess {
public:
    KbddProcess();
    void configParms() override;
};
class RegMgrProcess : public DaemonProcess {
public:
    RegMgrProcess();
    void configParms() override;
};
class ResMgrProcess : public DaemonProcess {
public:
    ResMgrProcess();
    void configParms() override;
};
class QryhelperProcess : public DaemonProcess {
public:
    QryhelperProcess();
    void configParms() override;
};
// Only validated with the startd; never started by the master.
class StarterProcess : public DaemonProcess {
public:
    StarterProcess();
    void configParms() override;
};
