#pragma once
// The installation's tracker program for a step's state changes, run as the
// job's owner. A user the system does not know (ids -1) never runs it.
#include "thread/Process.h"
#include "util/String.h"

class TrackerProcess : public Process {
public:
    TrackerProcess(const string& user, int uid, int gid) : user(user), uid(uid), gid(gid) {}
    ~TrackerProcess() override = default;

    // The identity is taken after the standard descriptors are in place,
    // so that a refusal is written to the error output the schedd reads.
    int execIt() override;
    void exec_failure() override;

private:
    string user;
    int uid;
    int gid;
};
