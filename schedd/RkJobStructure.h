#pragma once
// The schedd's job: the framework job plus the schedd's own flag word and the
// bookkeeping of a spool move. Both attributes travel on the spool route only.
#include <cstdint>

#include "job/Job.h"

class RkJobStructure : public Job {
public:
    // The route word of the schedd's own job queue.
    static constexpr RouteFlag_t SpoolRoute = 0x26000000;

    RkJobStructure() = default;
    ~RkJobStructure() override = default;

    int encode(QvStream& s) override;
    int decode(QV_Specification spec, QvStream& s) override;
    Element* fetch(QV_Specification spec) override;
    Element* fetch(const char* name) override { return Job::fetch(name); }
    int insert(QV_Specification spec, Element* e) override;

    void setFlag(uint64_t mask) { schedd_flags |= mask; }
    void resetFlag(uint64_t mask) { schedd_flags &= ~mask; }
    bool isFlagSet(uint64_t mask) const { return (schedd_flags & mask) == mask; }
    uint64_t scheddFlags() const { return schedd_flags; }

    void setMoveSpoolStepCount(int n) { movespool_step_count = n; }
    bool isMoveSpoolStepCountZero() const { return movespool_step_count == 0; }
    int moveSpoolStepCount() const { return movespool_step_count; }
    void incrementMoveSpoolStepCount();
    void decrementMoveSpoolStepCount();
    void setMoveSpoolPort(int p) { movespool_port = p; }
    int getMoveSpoolPort() const { return movespool_port; }
    void setMoveSpoolHost(const string& h) { movespool_host = h; }
    const string& getMoveSpoolHost() const { return movespool_host; }

private:
    uint64_t schedd_flags = 0;
    int movespool_step_count = 0;
    int movespool_port = -1;
    string movespool_host;
};
