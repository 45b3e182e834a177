/*
 * Checks that SysRoot::path() puts the configured root before an absolute path without doubling
 * the slash.
 */
#include "util/SysRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(SysRoot, PrefixesSystemPaths) {
    struct Case { const char* root; const char* in; const char* out; } cases[] = {
        {"/", "/proc/meminfo", "/proc/meminfo"},
        {"/tmp/fx", "/proc/meminfo", "/tmp/fx/proc/meminfo"},
        {"/tmp/fx/", "/sys/x", "/tmp/fx/sys/x"},
        {"", "/dev/tty1", "/dev/tty1"},
    };
    for (const auto& c : cases) {
        SysRoot::set(c.root);
        EXPECT_STREQ(SysRoot::path(c.in).c_str(), c.out) << c.root;
    }
    // Null drops the explicit root, and QV_SYSROOT then decides. Unsetting it takes effect at
    // once, so path() must not cache its value.
    SysRoot::set(nullptr);
    setenv("QV_SYSROOT", "/fixture", 1);
    EXPECT_STREQ(SysRoot::path("/var/run/utmp").c_str(), "/fixture/var/run/utmp");
    unsetenv("QV_SYSROOT");
    EXPECT_STREQ(SysRoot::path("/var/run/utmp").c_str(), "/var/run/utmp");
}
