// The startd's switch adapters: the bad-adapter list, the switch-table
// error (action, mail, drain), recovery, the dynamic adapter check and the
// number of networks.
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "config/QvAdapterConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvRunpolicy.h"
#include "config/QvSwitchAdapter.h"
#include "fwork/HostResolver.h"
#include "startd/Startd.h"
#include "startd/StartdLockOrder.h"
#include "startd/StartdMachine.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

constexpr const char* BadAdaptersLock = "bad adapters lock";

// A thread the daemon joins before it goes.
int startThread(void (*fn)()) {
    Startd* d = Startd::theStartd;
    if (d == nullptr) return -1;
    std::lock_guard<std::mutex> g(d->swtbl_drain_lock);
    // Assigning to a std::thread that is still joinable calls std::terminate, so the old one is
    // joined first. The lock is held during that wait, so fn must not come back through
    // startThread: it would wait for itself.
    if (d->swtbl_drain_thread.joinable()) d->swtbl_drain_thread.join();
    try {
        d->swtbl_drain_thread = std::thread(fn);
    } catch (const std::system_error& e) {
        // Negated so that the caller's rc < 0 test catches it: EAGAIN, 11 on Linux, comes back as
        // -11.
        return -e.code().value();
    }
    return 0;
}

void exitProcess(int code) { ::exit(code); }

// Returns after the shell has ended, so handleSWTBLerror starts the drain after the action, and a
// slow command delays it. The exit status is collected but not passed on.
void runShell(const string& command) {
    // The administrator's own command line from the root-owned
    // configuration; nothing of an adapter, job or peer enters it.
    pid_t pid = ::fork();
    // execl returns only when it fails. _exit then ends the child without running the exit
    // handlers or flushing the stdio buffers it inherited from the daemon.
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.data(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return;
    int status = 0;
    // A signal can interrupt the wait before the child is done; without the retry the ended child
    // would stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Holds bad_adapters_lock for a scope and keeps the StartdLockOrder record in step with it: noted
// before the wait, taken back after the release. Without a daemon sem_ is null and just the record
// is kept, so constructor and destructor still balance.
struct BadLock {
    explicit BadLock(bool write) {
        StartdLockOrder::acquiring(StartdLockOrder::BAD_ADAPTERS);
        Startd* d = Startd::theStartd;
        sem_ = d != nullptr ? &d->bad_adapters_lock : nullptr;
        if (sem_ == nullptr) return;
        if (write) WRITE_LOCK(*sem_, BadAdaptersLock);
        else READ_LOCK(*sem_, BadAdaptersLock);
    }
    ~BadLock() {
        if (sem_ != nullptr) RELEASE_LOCK(*sem_, BadAdaptersLock);
        StartdLockOrder::released(StartdLockOrder::BAD_ADAPTERS);
    }
    Semaphore* sem_;
};

}  // namespace

// handleSWTBLerror reaches the thread start, the exit and the shell through these pointers. A
// replacement for swtblThreadStart must keep the negative result on failure.
int (*Startd::swtblThreadStart)(void (*fn)()) = startThread;
void (*Startd::swtblExit)(int code) = exitProcess;
void (*Startd::runSwitchTableAction)(const string& command) = runShell;

void Startd::readSwitchTableErrorSettings() {
    string action = QvConfigReader::getString("ACTION_ON_SWITCH_TABLE_ERROR");
    bool drain = QvConfigReader::getBool("DRAIN_ON_SWITCH_TABLE_ERROR", false);
    resume_on_adapter_recovery = QvConfigReader::getBool("RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", false) ? 1 : 0;
    if (action == "drain") {
        // The value once meant the drain itself.
        dprintfx(D_ALWAYS,
                 "ACTION_ON_SWITCH_TABLE_ERROR = drain is read as DRAIN_ON_SWITCH_TABLE_ERROR = true; no action "
                 "is run.\n");
        action = "";
        drain = true;
    }
    // The adapter layer's thread reads them while a reconfiguration runs.
    std::lock_guard<std::mutex> g(swtbl_settings_lock);
    // Both are set under one lock, and handleSWTBLerror copies both under it, so it cannot pair a
    // new action with an old drain setting.
    actionOnSwitchTableError = action;
    drainOnSwitchTableError = drain;
}

// ---- flags of the dynamic adapter check

void Startd::set_reconfig_adapters() { theStartd->reconfig_adapters = 1; }
int Startd::get_reconfig_adapters() { return theStartd->reconfig_adapters; }
void Startd::clear_reconfig_adapters() { theStartd->reconfig_adapters = 0; }
void Startd::set_dynamic_adapters() { theStartd->dynamic_adapters = 1; }
int Startd::get_dynamic_adapters() { return 1; }
void Startd::clear_dynamic_adapters() { theStartd->dynamic_adapters = 0; }
bool Startd::get_reconfig_adapters_ioctl_only() { return theStartd->reconfig_adapters_ioctl_only; }
void Startd::set_reconfig_adapters_ioctl_only(bool on) { theStartd->reconfig_adapters_ioctl_only = on; }

// ---- bad adapters

int Startd::get_bad_adapters_size() {
    if (theStartd == nullptr) return 0;
    BadLock g(false);
    return theStartd->bad_adapters.count();
}

bool Startd::isBadAdapter(QvSwitchAdapter* adapter) {
    BadLock g(false);
    UiList<QvSwitchAdapter>::cursor_t c = nullptr;
    for (QvSwitchAdapter* a = bad_adapters.next(c); a != nullptr; a = bad_adapters.next(c))
        if (a == adapter) return true;
    return false;
}

// Puts the adapter on the bad list once, however often it fails, then reports the error. A
// repeated failure still marks the windows as changed.
void Startd::adapterFailure(QvSwitchAdapter* adapter) {
    if (adapter == nullptr) return;
    {
        BadLock g(true);
        bool known = false;
        UiList<QvSwitchAdapter>::cursor_t c = nullptr;
        for (QvSwitchAdapter* a = bad_adapters.next(c); a != nullptr; a = bad_adapters.next(c))
            if (a == adapter) known = true;
        if (!known) {
            bad_adapters.insert_last(adapter);
            // The list owns one reference per entry. It is taken on insertion alone, so the single
            // rel_ref in adapterRecovery or reviewWindows matches it.
            adapter->get_ref(__PRETTY_FUNCTION__);
        }
        _adapter_windows_changed = true;
    }
    // Called after the lock has gone: the handler may run a shell command and wait for it, which
    // would hold up every thread that needs the list.
    handleSWTBLerror(adapter);
}

// With two bad adapters the first recovery leaves 1 and stops there; the second leaves 0 and calls
// the resume. A null adapter skips the list and goes straight to the resume.
void Startd::adapterRecovery(QvSwitchAdapter* adapter) {
    if (adapter == nullptr) {
        Starters.resumeStartdOnAdapterRecovery();
        return;
    }
    int left;
    {
        BadLock g(true);
        UiList<QvSwitchAdapter>::cursor_t c = nullptr;
        for (QvSwitchAdapter* a = bad_adapters.next(c); a != nullptr; a = bad_adapters.next(c))
            if (a == adapter) {
                bad_adapters.delete_next(c);
                // The entry is unlinked before its reference goes, since this may be the last one
                // and end the adapter.
                a->rel_ref(__PRETTY_FUNCTION__);
                break;
            }
        _adapter_windows_changed = true;
        left = bad_adapters.count();
    }
    if (left == 0) Starters.resumeStartdOnAdapterRecovery();
}

void Startd::restoreWindows() {
    std::vector<QvSwitchAdapter*> copy;
    {
        BadLock g(false);
        UiList<QvSwitchAdapter>::cursor_t c = nullptr;
        for (QvSwitchAdapter* a = bad_adapters.next(c); a != nullptr; a = bad_adapters.next(c)) {
            // The extra reference keeps the adapter alive once the lock is dropped, even if
            // adapterRecovery takes it off the list before its windows are restored below.
            a->get_ref(__PRETTY_FUNCTION__);
            copy.push_back(a);
        }
    }
    for (QvSwitchAdapter* a : copy) {
        a->restoreWindows();
        a->rel_ref(__PRETTY_FUNCTION__);
    }
}

void Startd::reviewWindows() {
    std::vector<QvSwitchAdapter*> moved;
    int left;
    {
        BadLock g(true);
        UiList<QvSwitchAdapter>::cursor_t c = nullptr;
        for (QvSwitchAdapter* a = bad_adapters.next(c); a != nullptr; a = bad_adapters.next(c))
            if (!a->isCurrent()) {
                // The list's own reference moves along with the pointer, so no get_ref is needed
                // here; the loop below gives it up after the last use of the adapter.
                moved.push_back(a);
                bad_adapters.delete_next(c);
            }
        left = bad_adapters.count();
    }
    for (QvSwitchAdapter* a : moved) {
        a->windowIds().resetBadWindows();
        a->rel_ref(__PRETTY_FUNCTION__);
    }
    // Null means no particular adapter failed: the handler then sends no mail, but the action and
    // the drain still apply.
    if (left > 0) handleSWTBLerror(nullptr);
    else Starters.resumeStartdOnAdapterRecovery();
}

void Startd::handleSWTBLerror(QvSwitchAdapter* adapter) {
    // The exchange lets one caller through even when several adapters fail at the same moment.
    // While the flag stays set, later errors bring no mail, action or drain.
    if (swtblErrorReported.exchange(1) != 0) return;
    string action;
    bool drain;
    {
        // Copied so that the settings lock is free again before the action runs; a reconfiguration
        // need not wait for the command.
        std::lock_guard<std::mutex> g(swtbl_settings_lock);
        action = actionOnSwitchTableError;
        drain = drainOnSwitchTableError;
    }
    if (adapter != nullptr) swtblErrorMail(adapter);
    if (!action.empty()) {
        dprintfx(D_ALWAYS, "Executing action_on_switch_table_error: \"%s\"\n", action.data());
        runSwitchTableAction(action);
    }
    if (drain) {
        int rc = swtblThreadStart(&Startd::drainStartdOnSWTBLerror);
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
            // A startd that is set to drain but cannot start the thread ends with code 1 instead
            // of carrying on undrained.
            swtblExit(1);
        }
    }
}

void Startd::drainStartdOnSWTBLerror() {
    if (theStartd != nullptr) theStartd->Starters.drain(StarterTable::SWTBL_ERROR);
}

// ---- the dynamic adapter check

void Startd::checkReconfigAdapters() {
    StartdMachine* m = StartdMachine::local();
    const bool ioctl_only = get_reconfig_adapters_ioctl_only();
    dprintfx(D_ALWAYS,
             "HB: Startd::checkReconfigAdapters: going to evaluate Dynamic Adapters with ioctl_only=%d. [0=VNSD "
             "discovery; 1=No VNSD discovery]\n",
             ioctl_only ? 1 : 0);
    int rc = 0;
    if (m != nullptr) {
        // It may mark the switch adapters unreachable: a change of theirs.
        WRITE_LOCK(m->managed_resource_lock, "");
        rc = QvAdapterConfig::evaluateDynamicAdapters(m, ioctl_only);
        RELEASE_LOCK(m->managed_resource_lock, "");
    }
    dprintfx(D_COMMAND | D_HEARTBEAT | D_DAEMON, "HB: %s: evaluateDynamicAdapters returned 0x%x\n",
             __PRETTY_FUNCTION__, rc);
    // The VNSD bit is looked at just when a reconfiguration is asked for, so a result without that
    // flag neither sends the mail nor resets its counter.
    if (rc & QvAdapterConfig::EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG) {
        dprintfx(D_HEARTBEAT | D_DAEMON, "HB: %s: evaluateDynamicAdapters set EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG flag\n",
                 __PRETTY_FUNCTION__);
        set_reconfig_adapters();
        if (rc & QvAdapterConfig::EVAL_DYNAMIC_ADAPTERS_VNSD_FAILURE) {
            dprintfx(D_ALWAYS, "HB: %s: VNSD failure detected.\n", __PRETTY_FUNCTION__);
            // One mail per run of failures: for failure, failure, clean reconfiguration, failure,
            // the counter goes 1, 1, 0, 1 and mail leaves at the first and the fourth.
            if (sendVNSDErrorMailonce < 1) {
                ++sendVNSDErrorMailonce;
                dprintfx(D_HEARTBEAT | D_DAEMON, "HB: %s: Sent mail to admin (VNSD error mail flag = %i) \n",
                         __PRETTY_FUNCTION__, sendVNSDErrorMailonce);
                vnsdErrorMail();
            }
        } else if (sendVNSDErrorMailonce > 0) {
            sendVNSDErrorMailonce = 0;
            dprintfx(D_HEARTBEAT | D_DAEMON,
                     "HB: %s: EVAL_DYNAMIC_ADAPTERS_SUCCESS - Resetting VNSD error mail flag to zero.\n",
                     __PRETTY_FUNCTION__);
        }
    }
    // Tests the flag and not rc, so a request that was already pending before this check is served
    // too.
    if (get_reconfig_adapters()) {
        dprintfx(D_HEARTBEAT | D_DAEMON, "HB: %s: Dynamic Reconfig (EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG)......\n",
                 __PRETTY_FUNCTION__);
        reconfigAdapters();
    }
}

void Startd::reconfigAdapters() {
    Startd* d = theStartd;
    if (d == nullptr) return;
    if (StartdMachine* m = StartdMachine::local())
        if (m->getCurrentRunpolicy() != nullptr) QvConfigReader::setTypeState(QV_RunpolicyType, 3);
    const string host = HostResolver::localName();
    dprintfx(D_HEARTBEAT, "%s: Preparing to dynamic reconfig for adapter changes for %s.\n", __PRETTY_FUNCTION__,
             host.data());
    // The caller must hold the configuration lock for reading; it is traded for the write lock
    // here and taken back for reading at the end. The lock is free for a moment at both changes,
    // so callers should not rely on configuration data fetched before the call.
    CONFIG_RELEASE_LOCK(configLock());
    CONFIG_WRITE_LOCK(configLock());
    // Cleared before the work starts, so that a request raised while reconfig runs survives to the
    // next check.
    d->clear_reconfig_adapters();
    QvConfigReader::adapterReconfig(true);
    d->reconfig();
    QvConfigReader::adapterReconfig(false);
    dprintfx(D_HEARTBEAT, "%s: dynamic reconfig for adapter changes for %s has completed.\n", __PRETTY_FUNCTION__,
             host.data());
    CONFIG_RELEASE_LOCK(configLock());
    CONFIG_READ_LOCK(configLock());
}

int Startd::getNumberOfNetworks() {
    // Zero doubles as "not counted yet": a positive count is kept and returned as is, while a
    // machine without aggregate adapters is walked again on every call.
    if (number_of_networks > 0) {
        dprintfx(D_NETWORKS, "NVX: number_of_networks is found to be %d\n", number_of_networks);
        return number_of_networks;
    }
    int n = 0;
    if (StartdMachine* m = StartdMachine::local()) {
        QvAdapterList::cursor_t c = nullptr;
        for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c)) {
            dprintfx(D_NETWORKS, "NVX: Startd::getNumberOfNetworks: adapter type=%s, name=%s\n",
                     type_to_string(a->sub_type()), a->adapterName().data());
            if (a->isKindOf(QV_AggregateAdapterType)) {
                dprintfx(D_NETWORKS, "NVX: Startd::getNumberOfNetworks: QV_AggregateAdapterType==true for adapter %s\n",
                         a->adapterName().data());
                ++n;
            }
        }
    }
    number_of_networks = n;
    dprintfx(D_NETWORKS, "NVX: Startd::getNumberOfNetworks: num_network=%d\n", n);
    return n;
}
