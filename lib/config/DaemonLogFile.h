#pragma once
// A daemon's log file as its settings name it: the file (empty: no log), its
// debug mask (a number, 0x... allowed, added to D_ALWAYS), its size limit,
// its buffer size and whether opening it truncates it. The printer becomes
// the default printer, and the configuration's last reading is logged to it.
#include "util/String.h"

// False when no file is named (nothing is opened).
bool installDaemonLogFile(const string& file, const string& mask, int max_size, int buffer_size, bool truncate);
