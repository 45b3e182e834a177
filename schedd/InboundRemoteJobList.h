#pragma once
// The job ids whose arrival from another cluster is under way: two arrivals
// of one id never run their checks and insertions at the same time. An entry
// lives as long as the object that made it, so every way out of an arrival,
// failed or not, frees its id for the next one.
#include <list>
#include <mutex>

#include "util/String.h"

class InboundRemoteJobList {
public:
    // Enters id, waiting while another arrival holds it.
    explicit InboundRemoteJobList(const string& id);
    ~InboundRemoteJobList();
    InboundRemoteJobList(const InboundRemoteJobList&) = delete;
    InboundRemoteJobList& operator=(const InboundRemoteJobList&) = delete;

    // Made once, before the first arrival (the daemon's constructor).
    static void init();
    // Enters id when no arrival holds it: true; false when one does.
    static bool tryAddJob(const string& id);
    // Repeats tryAddJob a second apart until it succeeds; 1. The wait has
    // no bound of its own: each arrival's socket waits are bounded, so the
    // one it waits for ends.
    static int addJob(const string& id);
    // Frees the first entry of id; 1.
    static int removeJob(const string& id);
    // Whether an arrival holds id now.
    static bool holds(const string& id);

private:
    string jid;

    static std::mutex lock;
    static std::list<string> list;
};
