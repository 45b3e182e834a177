#pragma once
// The one-minute load average of the node from /proc/loadavg (through the
// system prefix): -1.0 when the file cannot be read or holds fewer than
// three values.
float calc_load_avg();
float get_linux_load_avg();
