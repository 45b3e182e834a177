#pragma once
// A startd became available or changed its configuration: the machine.
#include "job/MachineRouter.h"
#include "job/RmEvent.h"

class QvMachine;

class MachineConfigRmEvent : public RmEvent {
public:
    MachineConfigRmEvent();
    ~MachineConfigRmEvent() override;

    static Context* createNew();

    // The machine the event is about; null adds nothing.
    void machine(QvMachine* m);
    const MachineRouter& machines() const { return _machines; }

protected:
    int routeFields(QvStream& s) override;

private:
    MachineRouter _machines;
};
