#pragma once
// One prefix for the system's own files (/proc, /sys, /dev, /var/run, /sbin):
// every reader and writer of them goes through it, so a test can point the
// daemons at a fixture tree. The prefix is QV_SYSROOT, default "/".
#include "util/String.h"

class SysRoot {
public:
    // The prefix without a trailing '/' ("" for "/").
    static string prefix();
    // The path under the prefix; `path` is absolute ("/proc/meminfo").
    static string path(const char* path);
    static string path(const string& p) { return path(p.c_str()); }
    // Tests set the prefix directly; nullptr goes back to the environment.
    static void set(const char* prefix);
};
