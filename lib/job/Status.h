#pragma once
// What a machine reports for a step: its state there, exit status,
// messages, the usage of the step and of its starter, the dispatch usage and
// the energy figures. Its states share names with the step's states but not
// numbers: Status::state_code is a type of its own.
#include <atomic>
#include <ctime>

#include "job/DispatchUsage.h"
#include "job/Rusage.h"
#include "util/Vector.h"

class StatusFile;

class Status : public Context {
public:
    enum state_code : int {
        STATE_IDLE = 0,
        STATE_PENDING = 1,
        STATE_READY = 2,
        STATE_SOME_RUNNING = 3,
        STATE_RUNNING = 4,
        STATE_SUSPENDED = 5,
        STATE_COMPLETE_PENDING = 6,
        STATE_REJECT_PENDING = 7,
        STATE_REMOVE_PENDING = 8,
        UNUSED_STATE_0 = 9,
        STATE_VACATE_PENDING = 10,
        STATE_COMPLETED = 11,
        STATE_REJECTED = 12,
        STATE_REMOVED = 13,
        STATE_MACHINE_DOWN = 14,
        STATE_VACATED = 15,
        STATE_CANCELED = 16,
        STATE_UNINITIALIZED = 17,
        STATE_PREEMPTED = 18,
        STATE_PREEMPT_PENDING = 19,
        STATE_RESUME_PENDING = 20,
        STATE_MIGRATE_PENDING = 21,
        STATE_MIGRATE_RUNNING = 22,
        STATE_MIGRATE_PAUSED = 23,
        STATE_MIGRATE_TERMINATING = 24,
    };
    static constexpr int StateCount = 25;
    enum msg_level_code : int { MSG_NONE = 0, MSG_INFO = 1, MSG_ERROR = 2 };

    Status() = default;
    ~Status() override;

    QV_Type sub_type() const override { return QV_StatusType; }
    const char* type_name() const override { return "Status"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    // The untagged form: every field in a fixed order, the dispatch usage
    // behind a presence flag.
    int routeFastPath(QvStream& s) override;

    // The printable name of a state ("UNKNOWN" for a number outside the list).
    static const char* stateName(state_code s);
    const char* stateName() const { return stateName(_state); }

    state_code state() const { return _state; }
    state_code previousState() const { return _previous_state; }
    // Sets the state; the old one becomes the previous state. With a status
    // file attached the state is written there: 2 when that write failed,
    // else 0.
    int state(state_code s);
    // Whether the step has ended on this machine.
    bool isTerminated() const;
    // A vacate of the machine while it was down, kept for its accounting.
    void addVacateEvent() { ++_vacate_events; }
    int vacateEvents() const { return _vacate_events; }
    bool isPreemptable() const;

    int exitStatus() const { return _exit_status; }
    void exitStatus(int e) { _exit_status = e; }
    msg_level_code msgLevel() const { return _msg_level; }
    time_t startTime() const { return _start_time; }
    // Writes START_TIME to an attached file: 2 when that failed, else 0.
    int startTime(time_t t);
    // Adds a message at the given level (the level is the highest seen).
    // An attached file gets the message and the level: 2 when that failed.
    int setMessage(msg_level_code level, const string& text);
    // The messages in order: null at the end.
    // Empties the list of messages (the level stays).
    void clearMessages() { _messages.clear(); }
    const string* firstMessage(int& cursor) const;
    const string* nextMessage(int& cursor) const;
    int fromFailureTx() const { return _from_failure_tx; }
    void fromFailureTx(int f) { _from_failure_tx = f; }
    // The same flag for readers that hold the step only shared: the rollup
    // routing of concurrent reports sets and clears it.
    int rollupCached() const { return std::atomic_ref<int>(const_cast<int&>(_from_failure_tx)).load(); }
    void rollupCached(int f) { std::atomic_ref<int>(_from_failure_tx).store(f); }
    int hostSmtState() const { return _host_smt_state; }
    void setHostSmtState(int s) { _host_smt_state = s; }

    Rusage& jobUsage() { return _job_usage; }
    Rusage& starterUsage() { return _starter_usage; }
    DispatchUsage* dispatchUsage() const { return _dispatch_usage; }
    // Attaches a dispatch usage (a reference is held; null detaches).
    void dispatchUsage(DispatchUsage* d);

    // The step's status file that state changes go to (not owned; null
    // detaches).
    StatusFile* statusFile() const { return _status_file; }
    void statusFile(StatusFile* f) { _status_file = f; }
    // Reads the state, and when present the message level, the last message
    // and the start time, back from the attached file: 0, or the failing
    // result (a missing STATE gives 3; no file gives 2).
    int restoreStatus();

    // Copies another status's fields into this one.
    void update(Status& other);

    double getPowerConsumption() const { return _power; }
    double getHWGIPS() const { return _gips; }
    double getHWGBS() const { return _gbs; }
    double getHWCPI() const { return _cpi; }
    double getHWGFLOPS() const { return _gflops; }
    double getPrevPowerConsumption() const { return _prev_power; }
    double getPrevHWGIPS() const { return _prev_gips; }
    double getPrevHWGBS() const { return _prev_gbs; }
    double getPrevHWCPI() const { return _prev_cpi; }
    double getPrevHWGFLOPS() const { return _prev_gflops; }
    // Each setter keeps the value it replaces as the previous one.
    void setPowerConsumption(double v);
    void setHWGIPS(double v);
    void setHWGBS(double v);
    void setHWCPI(double v);
    void setHWGFLOPS(double v);

private:
    Element* dispatchUsageElement() const { return _dispatch_usage; }
    int dispatchUsageFromPeer(Element* e);

    state_code _state = STATE_IDLE;
    state_code _previous_state = STATE_IDLE;
    int _vacate_events = 0;
    int _exit_status = 0;
    msg_level_code _msg_level = MSG_NONE;
    time_t _start_time = 0;
    Vector<string> _messages{0, 5};
    int _from_failure_tx = 0;
    int _host_smt_state = 0;
    Rusage _job_usage;
    Rusage _starter_usage;
    DispatchUsage* _dispatch_usage = nullptr;
    StatusFile* _status_file = nullptr;
    double _power = 0, _prev_power = 0;
    double _gips = 0, _prev_gips = 0;
    double _gbs = 0, _prev_gbs = 0;
    double _cpi = 0, _prev_cpi = 0;
    double _gflops = 0, _prev_gflops = 0;
};
