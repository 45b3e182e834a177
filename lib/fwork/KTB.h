#pragma once
// The network resource table interface of the parallel runtime. The runtime
// is not on this system: create gives null, and the daemons go on without
// network tables from it.
class KTB {
public:
    virtual ~KTB();
    // The interface, or null when the runtime is absent.
    static KTB* create();
    // The interface's command version (0 without one).
    virtual unsigned int getCommandVersion();
};
