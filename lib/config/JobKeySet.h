#pragma once
// A schedd's block of job key numbers, as the resource manager assigned it:
// the schedd machine's name and the first number of its block. The sets
// travel only in the resource manager's "keys" spool file, in the untagged
// list form; a set has no tagged form.
#include "sdo/Context.h"
#include "util/String.h"

class JobKeySet : public Context {
public:
    // Every block is a multiple of this size; the first starts at one block.
    static constexpr int RangeSize = 0x10000;

    JobKeySet() = default;
    JobKeySet(const string& name, int start) : _name(name), _job_key_range_start(start) {}
    ~JobKeySet() override;

    // The creation function the resource manager installs for the type: an
    // empty set (no name, start 0).
    static Context* createNew();

    QV_Type sub_type() const override { return QV_JobKeySetType; }
    const char* type_name() const override { return "JobKeySet"; }

    // No tagged form.
    int encode(QvStream&) override { return 0; }
    // The name as a string, then the start as an XDR int.
    int routeFastPath(QvStream& s) override;

    // Every set has the key 0, and a decoded set never matches one already
    // in a list, so decoding always makes new sets.
    Element* key() const { return Element::allocate_int(0); }
    int matches(Element*) { return 0; }
    int enableRoute() { return 1; }
    // Tells the list decoder that no search among the items can succeed.
    static constexpr bool matchesNothing = true;

    string _name;
    int _job_key_range_start = 0;
};
