#pragma once
// The job queue summary's counts, kept as the step tree changes so that a
// summary (231) reads them instead of walking every step.
//
// The tree's changes call in under the step tree's write lock (add when a
// step went in, remove when the one under an id went out); a step's state
// change calls restate under that step's own lock. The index's mutex is
// taken last and never held while anything else is locked.
//
// What a summary answers is what a walk of the tree in id order would
// count: the totals over every step; by user (the credential of the step's
// job), class or group (the step's own variables) over the steps linked to
// a job, in the order in which each name first comes in the tree.
#include <array>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/String.h"

class Step;

class JobSummaryIndex {
public:
    // A step's place in a summary: running, pending, waiting, held,
    // preempted; -1 for a state no summary counts.
    enum Slot { Running = 0, Pending, Waiting, Held, Preempted, Slots };
    typedef std::array<int, Slots> Counts;
    static int slotOf(const Step* s);

    // The names a summary may be taken by.
    enum By { ByUser = 0, ByClass, ByGroup, Bys };

    // s went into the tree under its id.
    void add(Step* s);
    // The step under step_id left the tree (nothing when none was added).
    void remove(const string& step_id);
    // s's state or flags changed while it is in the tree; the caller holds
    // s's lock. A step no longer (or not yet) under its id counts nothing.
    void restate(Step* s);

    Counts totals() const;
    struct Row {
        string name;
        Counts counts;
    };
    // One row per name, in the order of each name's first step.
    std::vector<Row> rows(By by) const;

private:
    struct Entry;
    // The tree's order of step ids.
    struct ById {
        bool operator()(const Entry* a, const Entry* b) const;
    };
    struct Name {
        Counts counts{};
        std::set<const Entry*, ById> steps;
    };
    typedef std::unordered_map<std::string, Name> Names;
    struct Entry {
        Step* step = nullptr;
        std::string id;
        int slot = -1;
        // The names the step counts under; null for none (a step linked to
        // no job, a job without a credential).
        std::array<Names::value_type*, Bys> names{};
    };
    typedef std::unordered_map<std::string, Entry> Entries;

    void count(Entry& e, int delta);
    // Under m_.
    void erase(Entries::iterator at);

    mutable std::mutex m_;
    Entries steps_;
    std::array<Names, Bys> names_;
    Counts totals_{};
};
