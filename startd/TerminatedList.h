#pragma once
// The process ids of starters that have ended and whose freezer groups are
// still to be cleaned, first in first out. Adding a pid posts the event
// (code 1) that wakes the cleaning thread.
#include <deque>
#include <vector>

#include "thread/Event.h"
#include "thread/Semaphore.h"

class TerminatedList {
public:
    TerminatedList() = default;
    TerminatedList(const TerminatedList&) = delete;
    TerminatedList& operator=(const TerminatedList&) = delete;

    void add_pid_to_terminated_list(int starter_pid);
    // Takes the oldest pid out: false when the list is empty.
    bool take(int& starter_pid);
    int size();
    // For a holder of terminated_list_lock: the oldest pid out (false when
    // empty), and pids put back at the end in their order.
    bool takeLocked(int& starter_pid);
    void appendLocked(const std::vector<int>& pids);

    Semaphore terminated_list_lock{1, 0};
    Event terminated_list_event;

private:
    std::deque<int> terminated_list;
};
