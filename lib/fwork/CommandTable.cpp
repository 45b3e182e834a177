/*
 * Keeps the handlers in an array indexed by command number; each method here that takes a number
 * checks it against the bounds before touching the array.
 */
#include "fwork/CommandTable.h"

// size is declared before table and so is set first: a count of -3 gives size 0 and one spare
// element that no lookup reaches.
CommandTable::CommandTable(int n) : size(n < 0 ? 0 : n), table(new CommandTableMember[size < 1 ? 1 : size]) {}

CommandTable::~CommandTable() { delete[] table; }

void CommandTable::initCmd(int number, const char* name, CommandHandler handler) {
    if (number < 0 || number >= size) return;
    table[number].name = name;
    table[number].run = handler;
}

int CommandTable::is_valid(int number) const { return number >= 0 && number < size && table[number].run != nullptr; }

int CommandTable::execute(int number, QvStream& stream, Machine* machine, void* parm) {
    if (!is_valid(number)) return 0;
    if (take_ != nullptr) take_();
    const int rc = table[number].run(stream, machine, parm);
    if (give_up_ != nullptr) give_up_();
    return rc;
}

void CommandTable::holdAround(CommandHold take, CommandHold give_up) {
    take_ = take;
    give_up_ = give_up;
}

const char* CommandTable::name(int number) const {
    if (number < 0 || number >= size) return "";
    return table[number].name.data();
}
