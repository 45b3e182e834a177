#pragma once
// The resource manager is shutting down.
#include "job/RmEvent.h"

class ResourceManagerDownRmEvent : public RmEvent {
public:
    ResourceManagerDownRmEvent();
    ~ResourceManagerDownRmEvent() override;

    static Context* createNew();
};
