#pragma once
// The commands every daemon on the frame serves besides its own, which the
// node's master sends (QvNetProcess::initCommandTable registers them; a
// daemon's own registration of a number wins):
//
//   111 "ControlLog"      one integer element: 0 stops the default printer's
//                         output, any other value resumes it; answered 1
//   112 "ControlSavelog"  one integer element: the process's saved-log
//                         switch (0 off, else on); answered 1
//   170 "DumpLogs"        the log buffer into the log's dump file; no answer
//   229 "DumpLocks"       the locks held now into the log's lock dump file
//                         (QvLockDumper); no answer
//   36  "ProtocolReset"   InProtocolResetCommand; no answer
//
// A value that is not an integer changes nothing and is still answered 1.
// All of them are for daemons only: a user's are refused before dispatch.
#include <atomic>

#include "fwork/InboundTransAction.h"

class CommandTable;

class FrameworkControl {
public:
    // Registers the entries above where table has none of its own.
    static void registerEntries(CommandTable* table);

    // Whether old logs are to be saved (1, the start) or not (0).
    static int saveLogs() { return save_logs.load(); }
    static void setSaveLogs(int on) { save_logs.store(on != 0 ? 1 : 0); }

private:
    static std::atomic<int> save_logs;
};

// 111 and 112: one integer element, applied, answered 1.
class ControlLogCommand : public InboundTransAction {
public:
    ControlLogCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~ControlLogCommand() override;
    void do_command() override;
};

class ControlSavelogCommand : public InboundTransAction {
public:
    ControlSavelogCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~ControlSavelogCommand() override;
    void do_command() override;
};

// Writes the default printer's log buffer out; a failure is logged under
// function's name (the buffer disabled, empty, or not written).
void dumpDefaultPrinterLogs(const char* function);

// 170 and 229: an empty record; the dump is written, nothing is answered.
class DumpLogsCommand : public InboundTransAction {
public:
    DumpLogsCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~DumpLogsCommand() override;
    void do_command() override;
};

class DumpLocksCommand : public InboundTransAction {
public:
    DumpLocksCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~DumpLocksCommand() override;
    void do_command() override;
};
