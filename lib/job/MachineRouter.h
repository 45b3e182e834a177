#pragma once
// The machines whose data a machine event carries to the registered
// schedulers. For now it only collects their host names, in the order they
// were added; the machine data goes with the events' delivery.
#include "util/String.h"
#include "util/Vector.h"

class MachineRouter {
public:
    MachineRouter();
    ~MachineRouter();

    void addHost(const string& name);
    const Vector<string>& hosts() const { return _hosts; }
    int hostCount() const { return _hosts.size(); }

private:
    Vector<string> _hosts{0, 5};
};
