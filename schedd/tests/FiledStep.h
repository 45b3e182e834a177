#pragma once
// A job of one step filed in a daemon, for the report tests: the step has a
// status on each named machine (the first named is the step's first
// machine), a state and the dispatch time, and the record is held by one
// step reference while the object lives.
#include <string>
#include <vector>

#include "job/Status.h"
#include "job/Step.h"

class RkDaemon;
class RkJob;
class RkStep;
class ScheddStep;

namespace scheddtest {

class FiledStep {
public:
    // Job jobId, step jobId ".0"; a version above 0 becomes every machine's.
    FiledStep(RkDaemon& d, const std::string& jobId, const std::vector<std::string>& machines, Status::state_code st,
              Step::state_code state, time_t dispatched, int version = 0);
    ~FiledStep();
    FiledStep(const FiledStep&) = delete;
    FiledStep& operator=(const FiledStep&) = delete;

    // The step's status on the machine; null when it has none.
    Status* status(const char* machine) const;

    RkJob* job;
    RkStep* step;
    ScheddStep* ss;
};

}  // namespace scheddtest
