// The in-process tests run in UTC and the C locale with the built catalog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/Catalog.h"

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C", 1);
    tzset();
    Catalog::open();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
