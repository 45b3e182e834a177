/*
 * Passes its event type to RmEvent, whose default routeFields gives it no fields of its own.
 */
#include "job/ResourceManagerUpRmEvent.h"

ResourceManagerUpRmEvent::ResourceManagerUpRmEvent() : RmEvent(QVR_RESOURCE_MGR_UP_EVENT) {}

ResourceManagerUpRmEvent::~ResourceManagerUpRmEvent() = default;

Context* ResourceManagerUpRmEvent::createNew() { return new ResourceManagerUpRmEvent(); }
