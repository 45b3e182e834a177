#include "resmgr/ResMgrStep.h"

#include "util/DebugFlags.h"
#include "util/dprintf.h"

ResMgrStep::~ResMgrStep() {
    // The job link is not touched here.
    dprintfx(D_TREES | D_FULLDEBUG, "Entering ResMgrStep destructor for Step (%p)%s\n", static_cast<void*>(this),
             id().data());
}

Context* ResMgrStep::createResMgrStep() { return new ResMgrStep(); }
