#pragma once
// The machines whose schedd the resource manager last reported as active, in
// its order, and the rotation of the public ones that answers each schedd
// list request, so that successive clients start at different schedds.
//
// The list holds one reference on each of its machines; replacing the list
// or destroying it releases them (after the lock is given up). lock ("Active
// schedd list lock") guards the list and the cursor: set and publicRotated
// take it for writing (the rotation moves the cursor), names for reading.
// The answers are copies of the names, so nothing is ever written to a
// stream under the lock.
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class QvMachine;

class ActiveScheddList {
public:
    ActiveScheddList() = default;
    ~ActiveScheddList();
    ActiveScheddList(const ActiveScheddList&) = delete;
    ActiveScheddList& operator=(const ActiveScheddList&) = delete;

    // Replaces the list by a copy of machines, taking a reference on each.
    void set(const SimpleVector<QvMachine*>& machines);
    // The host names of the whole list, in order (the caller owns the vector).
    SimpleVector<string>* names();
    // The public schedds' names, from the first public one at or after the
    // cursor plus 1 (0 past the end), wrapping round; the cursor becomes that
    // schedd's index, or -1 when there is none (the answer is then empty).
    SimpleVector<string>* publicRotated();
    // The index of the first schedd of the last answer, -1 before any.
    int cursor();

private:
    Semaphore lock_{1, 0};
    SimpleVector<QvMachine*> hosts_{0, 16};
    int cursor_ = -1;
};
