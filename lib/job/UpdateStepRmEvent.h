#pragma once
// A step changed. The event holds one reference on its step.
#include "job/RmEvent.h"

class Step;

class UpdateStepRmEvent : public RmEvent {
public:
    UpdateStepRmEvent();
    ~UpdateStepRmEvent() override;

    static Context* createNew();

    Step* step() const { return _step; }
    // References the new step before it lets the old one go; the same step
    // again changes nothing.
    void step(Step* s);

protected:
    int routeFields(QvStream& s) override;

private:
    Step* _step = nullptr;
};
