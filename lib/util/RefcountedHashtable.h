#pragma once
// A set of host names that travels between threads and transactions: a
// string table whose entries map each name to itself, with a reference
// count. Whoever hands the table on gives the receiver a reference of its
// own, so the last holder frees it. Every change of the count is traced
// under D_REFCOUNT with the caller's label.
#include <cstdlib>
#include <functional>
#include <mutex>

#include "util/DebugFlags.h"
#include "util/Hashtable.h"
#include "util/String.h"
#include "util/dprintf.h"

class RefcountedHashtable : public Hashtable<string, string, hashfunction<string>, std::equal_to<string>> {
public:
    typedef Hashtable<string, string, hashfunction<string>, std::equal_to<string>> Base;

    // Every table of names is made with 19 and 0.75; the count starts at 0.
    RefcountedHashtable(int size, float load) : Base(size, load) {}
    ~RefcountedHashtable() override = default;

    virtual int get_ref(const char* label) {
        int n;
        {
            std::lock_guard<std::mutex> g(ref_lock);
            n = ++ref_count;
        }
        dprintfx(D_REFCOUNT, "+REF(REFCOUNTEDHASHTABLE):0x%p count incremented to %d, label %s.\n",
                 static_cast<void*>(this), n, label ? label : "");
        return n;
    }

    // At 0 the table deletes itself; the trace after that prints only the
    // pointer's value.
    virtual int rel_ref(const char* label) {
        int n;
        {
            std::lock_guard<std::mutex> g(ref_lock);
            n = --ref_count;
        }
        void* self = static_cast<void*>(this);
        if (n < 0) std::abort();  // unbalanced release
        if (n == 0) delete this;
        dprintfx(D_REFCOUNT, "-REF(REFCOUNTEDHASHTABLE):0x%p count decremented to %d, label %s.\n", self, n,
                 label ? label : "");
        return n;
    }

    virtual int display_ref() { return ref_count; }

    // The name as key and value; a name already present stays once.
    void add(const string& name) { insert(name, name, 1); }
    bool has(const string& name) const { return find(name) != nullptr; }

private:
    std::mutex ref_lock;
    int ref_count = 0;
};
