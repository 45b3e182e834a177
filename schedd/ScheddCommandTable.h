#pragma once
// The schedd's inbound commands: registered name and handler of each number.
class CommandTable;

class ScheddCommandTable {
public:
    static void fill(CommandTable* table);
};
