// The step's side of its local network tables: what its network usages
// must hold before tables are numbered for them.
#include "job/QvNetworkUsage.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

bool StartdStep::networkUsagesInRange() {
    for (QvNetworkUsage* u : networkUsages()) {
        if (u == nullptr || u->contextIdInRange()) continue;
        dprintfx(D_ALWAYS, "NTBL:%s: Step %s: the network usage context id %d is outside 0 to %d.\n",
                 __PRETTY_FUNCTION__, id().data(), u->contextId(), QvNetworkUsage::MaxContextIds - 1);
        return false;
    }
    return true;
}
