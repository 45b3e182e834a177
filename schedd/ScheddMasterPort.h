#pragma once
// The MPI master port of a step, sent to the step's machines as one
// hierarchical communique.
#include "job/HierMasterPort.h"

class ScheddMasterPort : public HierMasterPort {
public:
    ScheddMasterPort() = default;
    ~ScheddMasterPort() override = default;

    static HierMasterPort* allocScheddMasterPort() { return new ScheddMasterPort(); }
    static void installCreator() { HierMasterPort::_allocFcn = &allocScheddMasterPort; }

    // Rejects the step through the first known failed node whose error is
    // not HIC_NOT_SEND; at most once per report.
    void reportFailure(QvMachine* from) override;
};
