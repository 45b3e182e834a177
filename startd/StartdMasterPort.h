#pragma once
// The master port of a parallel step as the startd decodes it: its delivery
// passes the port and host to the step's starter (command 163).
#include "job/HierMasterPort.h"

class StartdMasterPort : public HierMasterPort {
public:
    StartdMasterPort();
    ~StartdMasterPort() override;

    static HierMasterPort* allocStartdMasterPort();
    // Every master port the framework decodes is one of these.
    static void install();

    void deliver(Semaphore* sem, int& status, HierarchicalCommunique& hc) override;
};
