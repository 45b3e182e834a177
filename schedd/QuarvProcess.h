#pragma once
// A program the schedd runs under one fixed identity (the checkpoint clean-up
// program, installation exits). A child that cannot take the identity never
// runs the program.
#include "thread/Process.h"

class QuarvProcess : public Process {
public:
    QuarvProcess(int uid, int gid) : uid(uid), gid(gid) {}
    ~QuarvProcess() override = default;

    void initialize() override;

    // Where a failed credential switch is noted when the debug category asks.
    static const char* failureNotePath;

protected:
    int uid;
    int gid;
};
