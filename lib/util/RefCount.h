#pragma once
// Reference counting shared by the long-lived objects (data objects,
// transactions, job wrappers, energy messages, helper processes, printers).
// The count starts at 0; whoever keeps the object takes a reference and the
// last release destroys it. Releasing below zero is a programming error and
// aborts the process.
#include <atomic>
#include <mutex>

class RefCount {
public:
    RefCount() = default;
    // A copy is a new object: it starts unreferenced.
    RefCount(const RefCount&) : RefCount() {}
    RefCount& operator=(const RefCount&) { return *this; }
    virtual ~RefCount() = default;

    // Adds one reference; returns the new count. label names the caller.
    virtual int get_ref(const char* label = nullptr);
    // Drops one reference; returns the new count. At 0 the object is destroyed
    // (through lastReferenceGone) before this returns.
    virtual int rel_ref(const char* label = nullptr);
    // The current count, read without the lock (for traces).
    virtual int display_ref() const { return ref_count.load(std::memory_order_relaxed); }

protected:
    // Runs on the thread that made the last release, after the lock is
    // released. The default deletes the object.
    virtual void lastReferenceGone() { delete this; }

private:
    std::mutex ref_lock;
    std::atomic<int> ref_count{0};
};
