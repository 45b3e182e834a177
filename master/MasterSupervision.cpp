// Which daemons run here, the reconciliation of the table with that, the
// operations over all records, obituaries and the mail on exceeded restarts.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>

#include "config/QvConfigReader.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "config/QvRegion.h"
#include "fwork/HostResolver.h"
#include "fwork/LocalMailer.h"
#include "fwork/Machine.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "util/Catalog.h"
#include "util/dprintf.h"

namespace {

const char* tf(int v) { return v ? "true" : "false"; }

// An empty host matches no node, so a role without a named holder never counts as running here.
bool namesThisNode(const string& host) {
    return !host.empty() && Machine::nameCompare(host.data(), HostResolver::localName().data()) == 0;
}

// Only the first host of the node's region's manager list runs it; the
// others wait for the region's fail-over.
bool firstRegionManagerHere(QvMachine* local) {
    const char* fn = __PRETTY_FUNCTION__;
    QvRegion* region = QvCluster::localRegion(local->getMyRegion());
    if (region == nullptr) return false;
    Vector<string> managers;
    region->get_region_mgr_list(managers);
    // The names are in managers by now, so the region can be released before the list is looked
    // at; both exits below need no further release.
    region->rel_ref(fn);
    if (managers.size() == 0) return false;
    QvMachine* first = QvMachine::find_machine(managers[0].data());
    if (first == nullptr) return false;
    // The comparison is by pointer, not by name: local also came from QvMachine::find_machine. The
    // result is taken before first is released, and first is not used afterwards.
    const bool here = first == local;
    first->rel_ref(fn);
    return here;
}

}  // namespace

// Fills running with one 0 or 1 per daemon index and mirrors three of the results into the
// master's own flags. It only decides what should run; validateRunnableDaemons and
// startStopReconfig act on the vector.
void Master::runnableDaemons(std::vector<int>& running) {
    // The assign sets both size and contents, so nothing from an earlier configuration survives in
    // a reused vector.
    running.assign(MAX_DAEMON_COUNT, 0);
    const CentralRoles roles = centralRoles();
    const char* fn = __PRETTY_FUNCTION__;
    if (namesThisNode(roles.primaryCm())) {
        running[CM] = 1;
        dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", fn);
        // The query helper is considered only on the central manager's node. The variable must
        // parse as the number 1: "1" enables it, while "true" parses as 0 and "2" is not 1, so
        // both leave it off.
        if (const char* q = std::getenv("QRYHELPER_ENABLED"); q && std::atoi(q) == 1) {
            running[QRYHELPER] = 1;
            dprintfx(D_FULLDEBUG, "%s - Qryhelper_runs_here = true\n", fn);
        }
    }
    if (namesThisNode(roles.primaryResd())) {
        running[RESD] = 1;
        dprintfx(D_FULLDEBUG, "%s - RESD_runs_here = true\n", fn);
    }
    QvMachine* local = QvMachine::find_machine(HostResolver::localName().data());
    // When this node has no machine record, the startd, schedd and region manager entries keep the
    // 0 from the assign above.
    if (local) {
        running[STARTD] = local->startd_runs_here() ? 1 : 0;
        running[SCHEDD] = local->schedd_runs_here() ? 1 : 0;
        running[REGMGR] = firstRegionManagerHere(local) ? 1 : 0;
        local->rel_ref(nullptr);
    }
    dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", fn, tf(running[STARTD]));
    dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", fn, tf(running[SCHEDD]));
    running[KBDD] = QvConfigReader::getBool("KBDD_RUNS_HERE", false) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", fn, tf(running[KBDD]));
    dprintfx(D_FULLDEBUG, "%s - RegMgr_runs_here = %s\n", fn, tf(running[REGMGR]));
    CentralManager_runs_here = running[CM];
    ResourceManager_runs_here = running[RESD];
    RegMgr_runs_here = running[REGMGR];
}

// Computes the wanted set and checks each member without touching daemon_processes. A failure does
// not end the loop, so every wanted daemon gets validated; the result is 1 when all passed and -1
// otherwise.
int Master::validateRunnableDaemons(std::vector<int>& running) {
    runnableDaemons(running);
    int rc = 1;
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
        if (!running[i]) continue;
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
        // The reference spans the validation and is given back right after it, because this record
        // is not entered in the table.
        d->get_ref(__PRETTY_FUNCTION__);
        if (d->validate() != 1) rc = -1;
        d->rel_ref(__PRETTY_FUNCTION__);
    }
    return rc;
}

// Brings the table in line with running: a filled slot that is wanted is reconfigured, a filled
// one not wanted is terminated, and an empty one that is wanted gets a new record and a thread.
// Returns -1 if any validation failed, yet the other indexes are still handled. Terminated records
// are appended to stopped for the caller to finish with, since nothing here waits for them.
int Master::startStopReconfig(std::vector<int>& running, std::vector<DaemonProcess*>& stopped) {
    int rc = 1;
    std::vector<DaemonProcess*> to_start;
    {
        std::unique_lock<std::shared_mutex> g(daemon_list_lock);
        for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
            DaemonProcess*& slot = daemon_processes[i];
            // An index beyond the end of running counts as not wanted, so a vector that is too
            // short terminates the daemons it does not cover.
            const bool run = i < static_cast<int>(running.size()) && running[i];
            if (slot && run) {
                // A running daemon whose new configuration fails validation is left in its slot
                // and is not reconfigured.
                if (slot->validate() == 1)
                    slot->reconfigDaemon();
                else
                    rc = -1;
            } else if (slot && !run) {
                slot->terminateDaemon();
                // The slot's reference is not released here; it passes to stopped together with
                // the pointer.
                stopped.push_back(slot);
                slot = nullptr;
            } else if (!slot && run) {
                DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
                // On success this reference stays with the table slot. A record that fails
                // validation gives it back below and never reaches the table, so the slot remains
                // empty.
                int n = d->get_ref(__PRETTY_FUNCTION__);
                dprintfx(D_REFCOUNT, "%s : %s reference count incremented to %d\n", __PRETTY_FUNCTION__,
                         d->_name.data(), n);
                if (d->validate() != 1) {
                    d->rel_ref(__PRETTY_FUNCTION__);
                    rc = -1;
                    continue;
                }
                slot = d;
                to_start.push_back(d);
            }
        }
        // In index order, still under the table lock: the threads take their
        // own references before anything can take a record out.
        for (DaemonProcess* d : to_start) d->startDaemonThread();
    }
    return rc;
}

// Works in two passes: all daemons are told to terminate before the first InitWaitForTermination,
// and that call is made after the lock is released, so other users of the table are not held up by
// it.
void Master::terminateDaemons() {
    std::vector<DaemonProcess*> stopped;
    {
        std::unique_lock<std::shared_mutex> g(daemon_list_lock);
        for (DaemonProcess*& slot : daemon_processes) {
            if (slot == nullptr) continue;
            slot->terminateDaemon();
            stopped.push_back(slot);
            // With the slot emptied, a second call finds nothing to terminate, and signals or
            // restart decrements that come later pass over it.
            slot = nullptr;
        }
    }
    for (DaemonProcess* d : stopped) d->InitWaitForTermination();
}

void Master::sendSigToDaemons(int sig) {
    // A shared lock is enough because the slots are only read; it keeps startStopReconfig and
    // terminateDaemons from emptying one during the loop.
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    for (DaemonProcess* d : daemon_processes)
        if (d) d->sendSignal(sig);
}

// Driven by RestartTimer::IntervalAction, on each of its intervals.
void Master::decrementRestartCounts() {
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    for (DaemonProcess* d : daemon_processes)
        if (d) d->decrementRestartCount();
}

// Returns null for an index out of range or an empty slot. Otherwise the caller owns one reference
// and must release it.
DaemonProcess* Master::daemonAt(int index) {
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    if (index < 0 || index >= MAX_DAEMON_COUNT || daemon_processes[index] == nullptr) return nullptr;
    // Taken while the lock is held, so the record cannot leave the table between the check and the
    // reference.
    daemon_processes[index]->get_ref(__PRETTY_FUNCTION__);
    return daemon_processes[index];
}

std::vector<string> Master::administrators() {
    std::vector<string> out;
    for (const string& a : QvConfigReader::getList("QUARV_ADMIN")) {
        // An empty entry ends the list rather than being skipped: "a", "b", "", "c" yields just a
        // and b.
        if (a.empty()) break;
        out.push_back(a);
    }
    return out;
}

bool Master::lastLines(const char* path, int n, std::vector<std::string>& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::deque<std::string> last;
    std::string line;
    while (n > 0 && std::getline(in, line)) {
        last.push_back(line);
        if (static_cast<int>(last.size()) > n) last.pop_front();
    }
    out.assign(last.begin(), last.end());
    return true;
}

// Mails the administrators how a daemon ended, with the tail of its log. Nothing is sent when
// PublishObituaries is off or no administrator is configured.
void Master::obituary(int status, const string& name, const string& executable, const string& log) {
    dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
    std::vector<string> admins = administrators();
    if (!PublishObituaries || admins.empty()) return;
    string to;
    for (const string& a : admins) to += a + " ";
    dprintfx(D_FULLDEBUG, "Sending obituary to %s\n", to.data());
    string host = HostResolver::localName();
    LocalMailer mail;
    mail.initialize(to, string(), Catalog::text(22, 32, "Quarvel Problem\n"));
    // status is in wait format: the low seven bits hold the signal, the next byte the exit code. A
    // status of 9 reports signal 9, 139 (0x8b) reports signal 11 because the core flag 0x80 is
    // masked off, and 256 has no signal and reports exit status 1.
    const int sig = status & 0x7f;
    if (sig != 0)
        mail.append_line(Catalog::text(22, 33, "\"%s\" on \"%s\" died due to signal %d\n\n"), name.data(), host.data(),
                         sig);
    else
        mail.append_line(Catalog::text(22, 34, "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n"),
                         name.data(), executable.data(), host.data(), (status >> 8) & 0xff);
    mail.append_line(Catalog::text(22, 35, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n"), Lines,
                     name.data());
    std::vector<std::string> lines;
    // An unreadable log does not stop the mail; a note takes the place of the lines.
    if (lastLines(log.data(), Lines, lines)) {
        for (const std::string& l : lines) mail.append_line("%s\n", l.c_str());
    } else {
        dprintfx(D_ALWAYS, "Can't open %s\n", log.data());
        mail.append_line("Can't open %s\n", log.data());
    }
    mail.append_line(Catalog::text(22, 36, "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n"), Lines,
                     name.data());
    mail.send();
    dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

// Reports the exceeded limit by mail and in the log; the termination it announces is not carried
// out here. PublishObituaries is not consulted.
void Master::mail_exceeded_restarts_per_hour(const char* name) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
    std::vector<string> admins = administrators();
    if (!admins.empty()) {
        string to;
        for (const string& a : admins) to += a + " ";
        dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.data());
        LocalMailer mail;
        mail.initialize(to, string(), Catalog::text(22, 32, "Quarvel Problem\n"));
        // Catalog text without arguments goes through "%s", so a percent sign in a translation is
        // not taken for a conversion.
        mail.append_line("%s", Catalog::text(22, 37, "HELP!\n\n"));
        mail.append_line(Catalog::text(22, 38, "The Quarv_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n"),
                         HostResolver::localName().data(), RestartsPerHour, name);
        mail.append_line("%s", Catalog::text(22, 39, "Quarvel will be terminated.\n"));
        mail.send();
    }
    // Logged even when there is no administrator to mail.
    dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
    dprintfx(D_ALWAYS, "Quarvel will be terminated.\n");
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

// Sends message under subject, followed by the last lines of the master's own log when lines is
// positive; 0 leaves that section out.
void Master::mail_to_admin(const string& subject, const string& message, int lines) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
    std::vector<string> admins = administrators();
    if (admins.empty()) return;
    // The log's last lines are read here: no helper program, no copy
    // beside the log.
    std::vector<std::string> last;
    // False both when no lines were asked for and when the log could not be opened; the test of
    // lines further down tells the two apart.
    const bool have_lines = lines > 0 && lastLines(MasterLog.data(), lines, last);
    string to;
    for (const string& a : admins) {
        to += a;
        to += " ";
    }
    dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.data());
    LocalMailer mail;
    mail.initialize(to, string(), subject);
    mail.append_line("%s\n\n", message.data());
    if (lines > 0) {
        mail.append_line(Catalog::text(22, 35, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n"), lines,
                         MasterLog.data());
        if (have_lines) {
            for (const std::string& l : last) mail.append_line("%s\n", l.c_str());
        } else {
            dprintfx(D_ALWAYS, "Can't open %s\n", MasterLog.data());
            mail.append_line("Can't open %s\n", MasterLog.data());
        }
        mail.append_line(Catalog::text(22, 36, "\n ***** End of the last %d lines of the \"%s\"  *****\n\n"), lines,
                         MasterLog.data());
    }
    mail.send();
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}
