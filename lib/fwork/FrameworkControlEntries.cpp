/*
 * Registers the framework's control commands in a daemon's command table and runs the log and
 * lock-dump ones. The two switch commands share readSwitch, which takes the request's single
 * element off the stream, and then answer through send_ack. The two dump commands only consume
 * their record and write a file, logging any failure on this side. What outlives a command is the
 * saved-log switch and the default printer's own on or off state.
 */
#include "fwork/FrameworkControlEntries.h"

#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/ProtocolResetCommand.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "thread/QvLockDumper.h"
#include "util/Printer.h"
#include "util/dprintf.h"

std::atomic<int> FrameworkControl::save_logs{1};

// Fills only the numbers that is_valid reports as free, so a daemon must register its own commands
// first for them to win. A null table is ignored.
void FrameworkControl::registerEntries(CommandTable* t) {
    if (t == nullptr) return;
    const struct {
        int number;
        const char* name;
        CommandHandler run;
    } entries[] = {
        {ControlLogCmd, "ControlLog", CommandDriver<ControlLogCommand>::run},
        {ControlSavelogCmd, "ControlSavelog", CommandDriver<ControlSavelogCommand>::run},
        {DumplogsCmd, "DumpLogs", CommandDriver<DumpLogsCommand>::run},
        {DumplocksCmd, "DumpLocks", CommandDriver<DumpLocksCommand>::run},
        {ProtocolResetCmd, "ProtocolReset", CommandDriver<InProtocolResetCommand>::run},
    };
    for (const auto& e : entries)
        if (!t->is_valid(e.number)) t->initCmd(e.number, e.name, e.run);
}

namespace {

// Reads the one element of a switch: 1 with value set when it is an
// integer, 0 when it is something else, -1 when the record could not be read
// (status cleared; nothing is answered then).
int readSwitch(QvStream& s, const char* who, int& value, int& status) {
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) {
        dprintfx(D_ALWAYS, "%s: Error routing control value for %s\n", __PRETTY_FUNCTION__, who);
        if (e) Element::discard(e);
        status = 0;
        return -1;
    }
    // The rest of the request record is consumed here, before the caller turns the stream round to
    // encode its answer.
    s.skiprecord();
    // The value counts only when the element is of integer type and also converts. The element is
    // discarded on every path, so callers never own it.
    const int is_int = e->sub_type() == QV_IntegerType && e->to_int(value) ? 1 : 0;
    Element::discard(e);
    return is_int;
}

}  // namespace

ControlLogCommand::~ControlLogCommand() = default;

void ControlLogCommand::do_command() {
    dprintfx(D_COMMAND, "@@@ ControlLog\n");
    int on = 0;
    int got = readSwitch(*stream, "ControlLog", on, status_);
    // readSwitch has already cleared the status, and no acknowledgement goes out on a record that
    // could not be read.
    if (got < 0) return;
    if (got > 0) {
        if (Printer* p = Printer::acquireDefPrinter()) {
            // Only a real change acts: switching off a printer that is already off does nothing.
            // The closing message is logged before printing stops and the resuming one after it
            // starts, since either would be lost in the other order.
            if (p->printEnabled() && on == 0) {
                dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
                p->disablePrint();
            } else if (!p->printEnabled() && on != 0) {
                p->enablePrint();
                dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
            }
            // Gives back the reference that acquireDefPrinter took.
            p->rel_ref(nullptr);
        }
    }
    // The status becomes send_ack's result, so a failed answer leaves it 0.
    status_ = send_ack(1);
}

ControlSavelogCommand::~ControlSavelogCommand() = default;

void ControlSavelogCommand::do_command() {
    dprintfx(D_COMMAND, "@@@ ControlSavelog\n");
    int on = 0;
    int got = readSwitch(*stream, "ControlSavelog", on, status_);
    if (got < 0) return;
    if (got > 0) {
        dprintfx(D_ALWAYS, "%s",
                 on != 0 ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
        FrameworkControl::setSaveLogs(on);
    }
    status_ = send_ack(1);
}

DumpLogsCommand::~DumpLogsCommand() = default;

void DumpLogsCommand::do_command() {
    dprintfx(D_COMMAND, "@@@ DumpLogs\n");
    stream->decode();
    stream->skiprecord();
    dumpDefaultPrinterLogs(__PRETTY_FUNCTION__);
}

void dumpDefaultPrinterLogs(const char* function) {
    Printer* p = Printer::acquireDefPrinter();
    if (p == nullptr) return;
    int rc = p->dumpLogsToFile();
    // The reference is dropped before the result is reported; only rc is needed from here on.
    p->rel_ref(nullptr);
    if (rc == -3)
        dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", function);
    else if (rc == -4)
        dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", function);
    else if (rc != 0)
        dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", function);
}

DumpLocksCommand::~DumpLocksCommand() = default;

void DumpLocksCommand::do_command() {
    dprintfx(D_COMMAND, "@@@ DumpLocks\n");
    stream->decode();
    stream->skiprecord();
    // The lock spans both the look-up and the dump, so the dumper fetched is used under the same
    // hold. Each outcome below reaches the unlock.
    QvLockDumper::lockLockDumper();
    QvLockDumper* d = QvLockDumper::lockDumper();
    if (d == nullptr)
        dprintfx(D_ALWAYS, "%s: The locking dump is disabled.\n", __PRETTY_FUNCTION__);
    else if (d->dumpToFile() < 0)
        dprintfx(D_ALWAYS, "%s: Failed to dump locking trace to file.\n", __PRETTY_FUNCTION__);
    QvLockDumper::unlockLockDumper();
}
