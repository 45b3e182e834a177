#pragma once
// The hosts registered with the configuration service: those that took
// their configuration from a master in database or configuration-server
// mode (the database's host registration table).
#include <vector>

#include "util/String.h"

// The registered hosts' names, in name order, read through the master
// configuration file's data source. Their count, or -1 when the database
// cannot be reached or read (names is then empty).
int getRegisteredHostNames(std::vector<string>& names);
