#pragma once
// The regions of the configured machines, for every daemon that needs them:
// a machine's region is its stanza's `region`; without one, its machine
// group's `region`.
#include "util/String.h"

// The region the configuration gives the machine named ("" for none).
string configuredRegion(const char* machine);
// Sets every machine record's region from the configuration. Machines the
// configuration names but that have no record yet are left alone.
void applyConfiguredRegions();
// Registers the machine stanza's `region` key with the reader (before the
// first read); a machine group's keys are not checked.
void addRegionKeys();
