/*
 * Fixes the event type at construction; RmEvent derives the object type and wire form from it.
 */
#include "job/ResourceManagerDownRmEvent.h"

ResourceManagerDownRmEvent::ResourceManagerDownRmEvent() : RmEvent(QVR_RESOURCE_MGR_DOWN_EVENT) {}

ResourceManagerDownRmEvent::~ResourceManagerDownRmEvent() = default;

Context* ResourceManagerDownRmEvent::createNew() { return new ResourceManagerDownRmEvent(); }
