#pragma once
// A machine's adapters changed (heartbeat status, adapter list): the machine.
#include "job/MachineRouter.h"
#include "job/RmEvent.h"

class QvMachine;

class MachineUpdateAdapterRmEvent : public RmEvent {
public:
    MachineUpdateAdapterRmEvent();
    ~MachineUpdateAdapterRmEvent() override;

    static Context* createNew();

    // The machine the event is about; null adds nothing.
    void machine(QvMachine* m);
    const MachineRouter& machines() const { return _machines; }

protected:
    int routeFields(QvStream& s) override;

private:
    MachineRouter _machines;
};
