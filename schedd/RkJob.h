#pragma once
// The job class the schedd installs: every job it receives or reads is one.
#include "schedd/RkJobStructure.h"

class RkJob : public RkJobStructure {
public:
    RkJob() = default;
    ~RkJob() override = default;

    static Context* createRkJob() { return new RkJob(); }
    static void installCreator();

    // 1 when any step wants notification mail beyond errors; else 0.
    int jobNotification();
};
