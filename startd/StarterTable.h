#pragma once
// The table of the startd's starters. It holds no steps yet: only the
// node-wide drain state and the operations start-up and shutdown call.
#include <atomic>

class StarterTable {
public:
    enum DrainType { OTHERS = 0 };

    // Bits of the node-wide state.
    static constexpr unsigned DRAINING = 0x200;
    static constexpr unsigned DRAINED = 0x4000;
    static constexpr unsigned FLUSHING = 0x2000;

    // Marks the node drained; a second drain is ignored.
    void drain(DrainType type);
    unsigned getGlobalStateInfo() const { return global_state_.load(); }
    // Waits for the running starters to end: none run yet.
    int active_starters_wait() { return 0; }
    // Work over the running starters: there are none yet.
    void send_acct_totals() {}
    void job_limit_check() {}
    void verifySteps() {}
    void evaluate_situation() {}
    void vacateAll() {}
    void kill_starters(int) {}
    void displayNetworkTables() {}
    void cleanPrestarters() {}

private:
    std::atomic<unsigned> global_state_{0};
};
