#pragma once
// The resource manager is up: registered schedulers learn it at its start,
// and a scheduler whose event queue was disabled learns it again.
#include "job/RmEvent.h"

class ResourceManagerUpRmEvent : public RmEvent {
public:
    ResourceManagerUpRmEvent();
    ~ResourceManagerUpRmEvent() override;

    static Context* createNew();
};
