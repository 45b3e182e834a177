#pragma once
// A node's power management policy text: five crontab fields (minute, hour,
// day of the month, month, day of the week; each "*", a number, "a-b", or a
// comma list of those) and the window's length in minutes, for example
// "0 8 * * 1-5 60".
#include "reservation/QvCrontabTime.h"

// 0 with *record (allocated; free_crontab) and *minutes set; -1 when a field
// is missing or out of range, there is text after the duration, or the
// duration is below 1 (*record is then null).
int parsePowerManagementPolicy(const char* text, QV_crontab_time** record, int* minutes);
