/*
 * Removes the listed and QV_XDR_ variables unless the real user is root, then drops any prefix set
 * in SysRoot.
 */
#include "util/UntrustedEnvironment.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/SysRoot.h"

extern char** environ;

void dropUntrustedEnvironment(std::initializer_list<const char*> extra) {
    if (getuid() == 0) return;
    for (const char* n : {"QV_MASTER_CFG", "QV_HOSTS_FILE", "QV_SYSROOT", "QV_CATALOG"}) unsetenv(n);
    for (const char* n : extra) unsetenv(n);
    // Names are collected first, because unsetenv shifts the entries of environ and removing
    // during the walk could skip some.
    std::vector<std::string> xdr;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "QV_XDR_", 7) == 0) {
            const char* eq = std::strchr(*e, '=');
            xdr.emplace_back(*e, eq ? static_cast<size_t>(eq - *e) : std::strlen(*e));
        }
    for (const std::string& n : xdr) unsetenv(n.c_str());
    SysRoot::set(nullptr);
}
