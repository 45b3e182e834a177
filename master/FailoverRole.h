#pragma once
// One fail-over state machine for a central role: the central manager, the
// resource manager or this node's region manager. The three roles run the
// same mechanism; what differs (texts, bits, daemon slot, how hosts are
// compared, the schedd host timer) is in the role's RoleTexts row.
//
// The candidate list is ordered: the first host is the primary, the others
// alternates in falling priority. The active host sends heartbeats to the
// candidates after it; a stand-by watches those before it and takes over
// when the one it believes active has been silent for the time-out and it is
// itself next in line.
//
// The role keeps no lock of its own: the master's configuration lock
// guards it (the caller holds it for reading; the operations that change the
// list, indexes and state run through RoleActions::exclusive, which exchanges
// it for the write lock). Everything the role does to the world (daemons,
// mail, error log, the transactions) goes through RoleActions, which the
// master implements and tests replace.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include "thread/IntervalTimer.h"
#include "util/String.h"

// One candidate of a role (primary first).
struct _cm_entry {
    char* name;                     // a private copy, freed with the list
    time_t time_of_last_heartbeat;  // last heard from (or the list was built, or set active)
    int state;                      // 1: heard from within the time-out; 0: silent
};
typedef struct _cm_entry CM_ENTRY;

enum class RoleKind { CentralManager = 0, ResourceManager = 1, RegionManager = 2 };

// Every text and constant that differs between the roles.
struct RoleTexts {
    const char* name;            // "central manager": for this file's own traces
    const char* timer_function;  // "CMRTimer::IntervalAction"
    const char* notify_function;  // "Master::cm_notify"
    int primary_bit, alternate_bit, daemon_slot;
    uint32_t error_log_id;
    bool by_machine;  // hosts compared by machine object, not by name
    // Initialisation.
    const char* first_host;  // "CentralManager = %s\n" (region manager: "Primary region manager machine is %s\n")
    const char* primary, *alternate, *adding;
    const char* cannot_log;  // null: none
    const char* cannot_error_log, *cannot_mail;
    // The stand-by check and the take-over.
    const char* checking, *silent;
    const char* ras_event, *ras_message;
    const char* takeover_log, *takeover_error_log;
    int takeover_mail;
    const char* takeover_mail_text;
    // The step-down.
    const char* stepdown_log, *stepdown_error_log;  // error log null: none
    const char* retiring_log;
    int retiring_command, heartbeat_command, request_command;
    int stepdown_mail;
    const char* stepdown_mail_text;
    bool schedd_host_timer;
    // Requests, retiring and time-outs received.
    const char* requests_log, *request_log;
    const char* retiring_received, *recycling;  // recycling null: recycled without a line
    const char* timeout_received, *timeout_mismatch, *timeout_active, *timeout_mail;
    const char* switching;
    const char* notify_received;
};
const RoleTexts& roleTexts(RoleKind kind);

// What a role's initialisation reads of the configuration.
struct RoleConfig {
    std::vector<string> list;  // primary first
    // Region manager only: this host's region ("": none).
    string region;
};

// The role's effects on the world.
class RoleActions {
public:
    virtual ~RoleActions();
    virtual time_t now() = 0;
    virtual string localName() = 0;
    // Whether the listed host and host are the same one; by machine object
    // when by_machine (unknown machines are never the same).
    virtual bool sameHost(const char* listed, const char* host, bool by_machine);
    // Runs fn with the configuration lock held for writing.
    virtual void exclusive(const std::function<void()>& fn) { fn(); }
    // A fresh daemon record of the slot validates (answer above 0).
    virtual int validateDaemon(int slot) = 0;
    virtual void startDaemon(int slot) = 0;
    virtual void stopDaemon(int slot) = 0;
    virtual bool hasDaemonRecord(int slot) = 0;
    virtual string daemonProgram(int slot) = 0;
    virtual void errorLog(uint32_t id, const string& text) = 0;
    virtual void mail(const char* subject, const string& text, int lines) = 0;
    virtual void rasDown(const char* event, const string& message, const string& host) = 0;
    virtual void setTimerSeconds(int seconds) = 0;
    virtual void scheddHostTimer(int ms) = 0;
    // The transactions to another host's master.
    virtual void sendHeartbeat(int command, const string& host) = 0;
    virtual void sendRequest(int command, const string& host) = 0;
    virtual void sendRetiring(int command, const string& host) = 0;
    virtual void answerRequest(const string& host, const string& holder) = 0;
    // The known holder changed: the framework's notice and the record file
    // (written); the record file removed at initialisation.
    virtual void holderChanged(const string& host) = 0;
    virtual void removeRecord() = 0;
    // The notifications of the role (13.111's share).
    virtual void sendLocalNotifications() = 0;
    virtual void forwardNotifications() = 0;
};

class FailoverRole {
public:
    // The fields are the master's own (CM_state and its twins).
    FailoverRole(RoleKind kind, int& state, int& timeout, int& heartbeat, time_t& time_of_state, string& last_known,
                 int& machine_type, RoleActions& actions);
    ~FailoverRole();
    FailoverRole(const FailoverRole&) = delete;
    FailoverRole& operator=(const FailoverRole&) = delete;

    RoleKind kind() const { return kind_; }
    const RoleTexts& texts() const { return texts_; }
    void setActions(RoleActions& a) { actions_ = &a; }

    // cmr_init and its twins.
    void init(const RoleConfig& config);
    // The timer's periodic step.
    void timerAction();
    // The stand-by check (check_on_cm).
    void check(time_t timeout);
    void enter();
    void exit(int index);
    void updateEntry(int index);
    void sendHeartbeats();
    void heartbeat(const string& host);
    void sendRequests();
    void request(const char* host);
    void retiring(const char* host);
    void timeout(const string& host);
    // cm_notify and its twins (the caller holds the write lock).
    void notify(const string& host);
    void changeLastKnown(const string& host);
    void freeList();

    // The first entry that names host, -1 when none.
    int indexOf(const char* host);
    bool isCandidate(const char* host) { return indexOf(host) >= 0; }
    bool isPrimary() const { return (machine_type_ & texts_.primary_bit) != 0; }
    bool isAlternate() const { return (machine_type_ & texts_.alternate_bit) != 0; }
    std::vector<string> names() const;

    CM_ENTRY* list = nullptr;
    int count = 0;
    int my_index = 0;      // MyCMentry_index
    int active_index = 0;  // ActiveCMentry_index
    // The timer's own fields.
    int last_heartbeat_sent = 0;
    int last_heartbeat_check = 0;
    time_t last_timeout = 0;

    int& state;
    int& timeout_seconds;
    int& heartbeat_seconds;
    time_t& time_of_state;
    string& last_known;

private:
    void setState(int s);
    void cannotServe();
    RoleKind kind_;
    const RoleTexts& texts_;
    int& machine_type_;
    RoleActions* actions_;
};

// The role's fail-over timer (CMRTimer and its twins): its interval is the
// heartbeat interval; each expiry runs the role's step.
class FailoverTimer : public IntervalTimer {
public:
    FailoverTimer(FailoverRole& role, std::function<void(FailoverRole&)> step);
    ~FailoverTimer() override;
    void IntervalAction() override;
    // Expiries run so far (tests wait for their own wakeup's).
    long actions() const { return actions_; }

private:
    FailoverRole& role_;
    std::function<void(FailoverRole&)> step_;
    std::atomic<long> actions_{0};
};
