#pragma once
// The machine records of the process in name order, under the table's
// read/write lock "MachineSync". The table holds one reference on every
// record. Records enter when Machine::get_machine makes them (QvMachine
// installs the creation function that files them here), so this table and
// the framework's lookup always hold the same records.
//
// A walk holds the read lock: its visitor must not create machine records.
#include <functional>

class Machine;
class Semaphore;

class MachineTable {
public:
    static Semaphore& MachineSync();

    // Files a record (taking the table's reference); a second record of a
    // name already present is refused (0).
    static int add(Machine* m);
    // The record of that name with a reference for the caller, or null.
    static Machine* find(const char* name);
    // Visits every record in name order under the read lock.
    static void traverse(const std::function<void(Machine*)>& visit);
    static int count();
};
