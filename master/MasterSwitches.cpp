// The log, saved-log and accounting switches of the node's daemons: each
// sends the on/off control to those local daemons that take it (startd,
// schedd, central manager, region manager, in that order, where a record
// exists) and applies the switch to the master where it means something.
#include "master/MasterSwitches.h"

#include <cstdio>
#include <shared_mutex>

#include "config/QvCluster.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "master/ControlSends.h"
#include "master/Master.h"
#include "util/Catalog.h"
#include "util/Printer.h"
#include "util/dprintf.h"

// With schedd_only set, as the two accounting switches do, at most one command is queued. The
// others reach every daemon in the table below that has a record.
void Master::sendBinaryControl(int command, int on, bool schedd_only) {
    // Held across the whole loop, so a record found by hasDaemonRecord is still in the table when
    // its command is queued.
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    dprintfx(D_LOCK, "%s: Got %s read lock.\n", __PRETTY_FUNCTION__, "daemon_list_lock");
    struct Target {
        int index;
        unsigned kind;
    };
    // Pairs each table index with the kind passed to its command. The row order is the sending
    // order, and a daemon without a row is not reached by these switches.
    static constexpr Target all[] = {
        {STARTD, QV_XactStartd}, {SCHEDD, QV_XactSchedd}, {CM, QV_XactCM}, {REGMGR, QV_XactRegMgr}};
    for (const Target& t : all) {
        if (schedd_only && t.index != SCHEDD) continue;
        if (hasDaemonRecord(t.index)) queueToDaemon(t.index, new BinaryControlCommand(command, on, t.kind, 3));
    }
    dprintfx(D_LOCK, "%s: Releasing lock on %s.\n", __PRETTY_FUNCTION__, "daemon_list_lock");
}

// Returns whether the master's printing was on before the call, or 1 when there is no default
// printer. Asking for the state already in force changes nothing in the master, though the daemons
// are still sent the control.
int Master::enableLogs(int on) {
    sendBinaryControl(ControlLogCmd, on, false);
    Printer* p = Printer::acquireDefPrinter();
    if (p == nullptr) return 1;
    const int was = p->printEnabled() ? 1 : 0;
    if (was && on == 0) {
        // Written before printing is disabled, since it could not appear afterwards; the resume
        // message below comes after enabling for the same reason.
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        p->disablePrint();
    } else if (!was && on != 0) {
        p->enablePrint();
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    // Gives back the printer obtained from acquireDefPrinter.
    p->rel_ref(nullptr);
    return was;
}

void Master::enableSavelogs(int on) {
    sendBinaryControl(ControlSavelogCmd, on, false);
    QvCluster* cluster = QvConfig::this_cluster;
    // The daemons have been sent the control by now; without a cluster object only the master's
    // part is left out.
    if (cluster == nullptr) return;
    dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
    cluster->saveLogs(on != 0 ? 1 : 0);
}

void Master::enableAccounting(int on) { sendBinaryControl(ControlAccountingCmd, on, true); }

void Master::enableReservationAccounting(int on) { sendBinaryControl(ControlReservationAccountingCmd, on, true); }

DisableSavelogCommandIn::DisableSavelogCommandIn(QvStream& stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

DisableSavelogCommandIn::~DisableSavelogCommandIn() = default;

void DisableSavelogCommandIn::do_command() {
    dprintfx(D_COMMAND, "@@@ DisableSavelog\n");
    Master* m = Master::theMaster;
    // The exchange reads and clears the flag in one step, so of several daemons reporting together
    // just one gets past this line. Later reports return here until the flag is set again.
    if (m == nullptr || m->showMessageSaveDir.exchange(0) == 0) return;
    const string subject = Catalog::text(22, 32, "Quarvel Problem\n");
    char body[512];
    // The size limit cuts a longer translated text to 511 characters and a terminator.
    snprintf(body, sizeof body,
             Catalog::text(22, 67,
                           "%1$s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log "
                           "files is disabled.\n"),
             m->myName());
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", __PRETTY_FUNCTION__);
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", __PRETTY_FUNCTION__);
    // Zero lines means the mail carries no log excerpt.
    m->mail_to_admin(subject, string(body), 0);
}
