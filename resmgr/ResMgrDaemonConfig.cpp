// Configuration, parameters and reconfiguration (stubs until that work is
// built). The log getters name no configuration keyword yet.
#include "resmgr/ResMgrDaemon.h"

int ResMgrDaemon::config() { return QvNetProcess::config(); }

int ResMgrDaemon::init_params() { return QvNetProcess::init_params(); }

void ResMgrDaemon::reconfig() {}

void ResMgrDaemon::handleSighup() {}

void ResMgrDaemon::form_logfilename(string& name) { name = string(); }

string ResMgrDaemon::get_debugflags() { return string(); }

int ResMgrDaemon::get_max_log_size() { return 0; }

int ResMgrDaemon::get_max_logbuffer_size() { return 0; }

int ResMgrDaemon::get_trunc_on_open() { return 0; }
