// Start-up, command table, signals and shutdown (stubs until that work is
// built; the framework's defaults run meanwhile).
#include <cstdlib>

#include "resmgr/ResMgrDaemon.h"

int ResMgrDaemon::initialize(int argc, char** argv) { return QvNetProcess::initialize(argc, argv); }

int ResMgrDaemon::startThreads() { return QvNetProcess::startThreads(); }

int ResMgrDaemon::startResourceManagerConnectionThread() { return 0; }

void ResMgrDaemon::set_sigs() { QvNetProcess::set_sigs(); }

void ResMgrDaemon::wakeUpListenSockets() { QvNetProcess::wakeUpListenSockets(); }

void ResMgrDaemon::waitForListenSockets() { QvNetProcess::waitForListenSockets(); }

void ResMgrDaemon::handleOpenReturn(int rc) { QvNetProcess::handleOpenReturn(rc); }

void ResMgrDaemon::handleSigquit() { shutdown(); }

void ResMgrDaemon::handleSigint() { shutdown(); }

void ResMgrDaemon::handleSigterm() { shutdown(); }

void ResMgrDaemon::shutdown() { std::exit(0); }
