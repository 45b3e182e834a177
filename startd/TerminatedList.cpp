/*
 * Keeps a queue of pids behind one semaphore, taken as a write lock even to read the size. New
 * pids go in at the back and are taken from the front, either one at a time with take() or by a
 * caller that holds the lock over several steps.
 */
#include "TerminatedList.h"

#include "thread/LockTrace.h"
#include "util/dprintf.h"

void TerminatedList::add_pid_to_terminated_list(int starter_pid) {
    WRITE_LOCK(terminated_list_lock, "terminated_list_lock");
    dprintfx(D_FULLDEBUG, "%s: Add terminated Starter pid %d to terminated_list.\n", __PRETTY_FUNCTION__, starter_pid);
    terminated_list.push_back(starter_pid);
    RELEASE_LOCK(terminated_list_lock, "terminated_list_lock");
    // Posted after the push, so that a woken thread finds the pid, and after the release, so that
    // it need not wait for this lock.
    terminated_list_event.post(1);
}

bool TerminatedList::take(int& starter_pid) {
    WRITE_LOCK(terminated_list_lock, "terminated_list_lock");
    const bool any = !terminated_list.empty();
    if (any) {
        starter_pid = terminated_list.front();
        terminated_list.pop_front();
    }
    RELEASE_LOCK(terminated_list_lock, "terminated_list_lock");
    return any;
}

int TerminatedList::size() {
    WRITE_LOCK(terminated_list_lock, "terminated_list_lock");
    const int n = static_cast<int>(terminated_list.size());
    RELEASE_LOCK(terminated_list_lock, "terminated_list_lock");
    return n;
}

bool TerminatedList::takeLocked(int& starter_pid) {
    if (terminated_list.empty()) return false;
    starter_pid = terminated_list.front();
    terminated_list.pop_front();
    return true;
}

// Posts no event, so putting pids back wakes nobody. A list holding 7 that gets 3 and 5 back
// becomes 7, 3, 5.
void TerminatedList::appendLocked(const std::vector<int>& pids) {
    terminated_list.insert(terminated_list.end(), pids.begin(), pids.end());
}
