// qvrstatus: the machines of the cluster as the resource manager sees them.
#include <cstdlib>
#include <cstring>

#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "config/QvCluster.h"

int main(int argc, char** argv) {
    QvrstatusSettings settings;
    initialQueryLevel(settings.level);
    if (int rc = CmdFrame::start(argc, argv, "qvrstatus"); rc >= 0) return rc;
    if (int rc = QvrstatusFirstPass(argc, argv, settings); rc >= 0) return CmdFrame::end(rc);
    if (int rc = CmdFrame::initLibrary(true); rc >= 0) return CmdFrame::end(rc);
    ResourceManager = QvConfig::this_cluster->get_primary_resd();
    ReadConfiguredMachines();
    init_params();
    QvrstatusSecondPass(argc, argv, settings);
    return QvrstatusRun(settings);
}
