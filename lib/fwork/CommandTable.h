#pragma once
// A daemon's table of inbound commands: the entry at index N holds the
// registered name of command N and its handler (a command driver's run).
#include "util/String.h"

class Machine;
class QvStream;

typedef int (*CommandHandler)(QvStream& stream, Machine* machine, void* parm);
// A step run on the handler's thread just before or just after a handler.
typedef void (*CommandHold)();

struct CommandTableMember {
    string name;
    CommandHandler run = nullptr;
};

class CommandTable {
public:
    // A table of size entries, none registered.
    explicit CommandTable(int size);
    ~CommandTable();
    CommandTable(const CommandTable&) = delete;
    CommandTable& operator=(const CommandTable&) = delete;

    // Registers command number; a number outside the table is ignored.
    void initCmd(int number, const char* name, CommandHandler handler);
    // Runs the handler of number: its result, or 0 when the number has none.
    // A hold set with holdAround is taken before the handler and given up
    // after it.
    int execute(int number, QvStream& stream, Machine* machine, void* parm);
    // A lock a process's transactions run under (the configuration lock):
    // set before any connection is served.
    void holdAround(CommandHold take, CommandHold give_up);
    int table_size() const { return size; }
    // Nonzero when number lies in the table and has a handler.
    int is_valid(int number) const;
    // The registered name; "" for a number without an entry.
    const char* name(int number) const;

    int size;
    CommandTableMember* table;

private:
    CommandHold take_ = nullptr;
    CommandHold give_up_ = nullptr;
};
