#include "resmgr/ResMgrDaemon.h"

int main(int argc, char** argv) {
    auto* resd = new ResMgrDaemon();
    resd->main(argc, argv);
    delete resd;
    return 0;
}
