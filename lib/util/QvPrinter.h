#pragma once
// The daemons' and commands' printer. initialize() points it at a daemon log:
// a file with a maximum size, lines stamped with the time, the mask D_ALWAYS
// plus the named debug flags.
#include "util/DaemonLog.h"
#include "util/Printer.h"

class QvPrinter : public Printer {
public:
    explicit QvPrinter(PrinterObj* out = nullptr, uint64_t flags = D_ALWAYS);

    // Opens the log; 0 on success, -1 when the file cannot be opened (the
    // printer keeps its earlier output then). kind is accepted for callers
    // and does not change how the log is written.
    int initialize(int kind, const DaemonLog& log);

    // The mask of a debug flag text: names ("D_LOCK") or numbers ("0x20000"),
    // separated by blanks or commas; unknown names are ignored.
    static uint64_t flagsFromNames(const char* names);

protected:
    int prefix(char* out, int room) override;

private:
    std::atomic<bool> stamp{false};
};
