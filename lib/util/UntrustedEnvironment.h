#pragma once
// The project's environment names files, keys and hosts; a program that runs
// with more rights than its caller honours it only when the real user is
// root. dropUntrustedEnvironment unsets, for any other real user,
// QV_MASTER_CFG, QV_HOSTS_FILE, QV_SYSROOT, QV_CATALOG, every QV_XDR_*
// variable and the names in extra, and makes the system root the default
// one again. Call it before anything reads the environment.
#include <initializer_list>

void dropUntrustedEnvironment(std::initializer_list<const char*> extra = {});
