#pragma once
// Every machine of the machine table, for a scheduler that just registered.
#include "job/MachineRouter.h"
#include "job/RmEvent.h"

class QvMachine;

class AllMachinesRmEvent : public RmEvent {
public:
    AllMachinesRmEvent();
    ~AllMachinesRmEvent() override;

    static Context* createNew();

    // One machine more; null adds nothing.
    void addMachine(QvMachine* m);
    const MachineRouter& machines() const { return _machines; }

protected:
    int routeFields(QvStream& s) override;

private:
    MachineRouter _machines;
};
