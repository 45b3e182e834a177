#pragma once
// The machine records of the process's table, for a pass over them without
// the table's lock held.
#include <vector>

#include "config/MachineTable.h"
#include "config/QvMachine.h"

// The machine records in name order, each with a reference for the caller.
inline std::vector<QvMachine*> machineRecords() {
    std::vector<QvMachine*> out;
    MachineTable::traverse([&](Machine* m) {
        if (auto* q = dynamic_cast<QvMachine*>(m)) {
            q->get_ref(nullptr);
            out.push_back(q);
        }
    });
    return out;
}

inline void releaseAll(std::vector<QvMachine*>& v) {
    for (QvMachine* m : v) m->rel_ref(nullptr);
    v.clear();
}
