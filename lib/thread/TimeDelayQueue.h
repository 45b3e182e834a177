#pragma once
// A time-ordered queue: entries are kept in the order of the compare function
// (-1, 0, 1; entries that compare equal keep their arrival order), and once
// an entry's time stamp (get_timestamp, seconds since the epoch) has come,
// process(entry) runs on the queue's timer thread. process runs without the
// queue's lock and takes the entry off itself (dequeue); it may enqueue and
// dequeue other entries. An entry that process leaves in the queue is offered
// again a second later.
//
// The queue never owns its entries. The framework's queues hold data objects
// (TimeDelayQueue over Context); TimeDelayQueueOf takes any entry type.
#include <sys/time.h>

#include <algorithm>
#include <vector>

#include "thread/IntervalTimer.h"

class Context;

template <class Entry>
class TimeDelayQueueOf : public IntervalTimer {
public:
    typedef int (*compare_fn)(void*, void*);
    typedef void (*scan_fn)(Entry*, void*, void*);

    explicit TimeDelayQueueOf(compare_fn compare) : compare_(compare) {}
    ~TimeDelayQueueOf() override {
        update_interval(0);
        wait_till_inactive();
    }

    int lock_needed() override { return 1; }

    // Called on enqueue before the entry is placed.
    virtual void set_timestamp(Entry*) {}
    virtual int get_timestamp(Entry*) { return 0; }
    // The base only takes the entry off.
    virtual int process(Entry* e) {
        dequeue(e);
        return 0;
    }

    // 1 when queued, 0 when the entry is queued already.
    int enqueue(Entry* e) {
        set_timestamp(e);
        timer_lock.p();
        if (std::find(entries_.begin(), entries_.end(), e) != entries_.end()) {
            timer_lock.v();
            return 0;
        }
        auto pos = std::upper_bound(entries_.begin(), entries_.end(), e,
                                    [this](Entry* a, Entry* b) { return compare_(a, b) < 0; });
        bool head = pos == entries_.begin();
        entries_.insert(pos, e);
        if (head) schedule_locked(e);
        timer_lock.v();
        return 1;
    }

    // 1 when the entry was taken off, 0 when it was not queued.
    int dequeue(Entry* e) {
        timer_lock.p();
        auto it = std::find(entries_.begin(), entries_.end(), e);
        bool found = it != entries_.end();
        if (found) entries_.erase(it);
        timer_lock.v();
        return found ? 1 : 0;
    }

    // Calls fn(entry, p1, p2) for every entry in order, under the queue's
    // lock: fn must not use the queue.
    void scan(scan_fn fn, void* p1, void* p2) {
        timer_lock.p();
        for (Entry* e : entries_) fn(e, p1, p2);
        timer_lock.v();
    }

    int size() {
        timer_lock.p();
        int n = (int)entries_.size();
        timer_lock.v();
        return n;
    }

    // Runs with timer_lock held (lock_needed).
    void IntervalAction() override {
        std::vector<Entry*> offered;
        for (;;) {
            Entry* due = nullptr;
            long long now = now_ms();
            for (Entry* e : entries_) {
                if (std::find(offered.begin(), offered.end(), e) != offered.end()) continue;
                if ((long long)get_timestamp(e) * 1000 <= now) due = e;
                break;
            }
            if (!due) break;
            offered.push_back(due);
            timer_lock.v();
            process(due);
            timer_lock.p();
        }
        if (entries_.empty()) {
            arm_locked(0);
            return;
        }
        Entry* head = entries_.front();
        if (std::find(offered.begin(), offered.end(), head) != offered.end())
            arm_locked(1000);
        else
            schedule_locked(head);
    }

private:
    static long long now_ms() {
        timeval tv;
        gettimeofday(&tv, nullptr);
        return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    }

    // Wakes the queue when the head entry is due. The caller holds timer_lock.
    void schedule_locked(Entry* head) {
        long long wait = (long long)get_timestamp(head) * 1000 - now_ms();
        if (wait <= 0)
            do_wakeup();
        else
            arm_locked(wait > 0x7fffffff ? 0x7fffffff : (int)wait);
    }

    compare_fn compare_;
    std::vector<Entry*> entries_;
};

using TimeDelayQueue = TimeDelayQueueOf<Context>;
