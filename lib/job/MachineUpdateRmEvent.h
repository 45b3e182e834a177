#pragma once
// Any other startd report: the machine.
#include "job/MachineRouter.h"
#include "job/RmEvent.h"

class QvMachine;

class MachineUpdateRmEvent : public RmEvent {
public:
    MachineUpdateRmEvent();
    ~MachineUpdateRmEvent() override;

    static Context* createNew();

    // The machine the event is about; null adds nothing.
    void machine(QvMachine* m);
    const MachineRouter& machines() const { return _machines; }

protected:
    int routeFields(QvStream& s) override;

private:
    MachineRouter _machines;
};
