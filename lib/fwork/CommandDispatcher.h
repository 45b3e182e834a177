#pragma once
// Serves one connection: reads a transaction header, hands the command to
// the command table, and repeats until command 0, the peer's end, or a
// failure. A command the table does not serve is logged, its record skipped
// and the connection given up; so is a header that cannot be read.
#include <functional>

#include "fwork/CommandTable.h"

class ConnectionStream;
class Machine;

class CommandDispatcher {
public:
    enum ConnectionEnd {
        ENDED_BY_EOT = 0,        // command 0
        PEER_CLOSED = 1,         // the peer hung up between records
        BAD_HEADER = 2,          // a header broken off or unreadable
        UNKNOWN_COMMAND = 3,     // a number the table does not serve
        REFUSED = 4,             // the security check failed
        TRANSACTION_FAILED = 5,  // a handler reported failure
        HANDED_OVER = 6,         // a handler passed the connection on
    };

    // peer may be null; parm is handed to every handler.
    static ConnectionEnd serve(ConnectionStream& stream, Machine* peer, CommandTable& table, void* parm);
    // The same for a peer that may have no record yet: record() is asked for
    // one once the peer's first transaction passed its security check, so a
    // peer that never does leaves no record behind.
    static ConnectionEnd serve(ConnectionStream& stream, Machine* peer, CommandTable& table, void* parm,
                               const std::function<Machine*()>& record);
    static const char* endName(ConnectionEnd how);

    // A process that takes one number outside the table's range (the central
    // manager's -1: a step state that has no command of its own) serves it
    // with this handler; every other number outside the range stays bad
    // input. Set during start-up, before any connection is served.
    static void acceptOutOfRange(int command, const char* name, CommandHandler handler);

private:
    static int extra_command_;
    static const char* extra_name_;
    static CommandHandler extra_handler_;
};
