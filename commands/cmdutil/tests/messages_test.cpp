// Every catalogued message of the frame is in the built catalog with the
// very text its calls pass as the default.
#include <gtest/gtest.h>
#include <nl_types.h>

#include <cstdlib>
#include <string>

#include "CatalogCheck.h"
#include "commands/cmdutil/CmdMessages.h"

namespace {

TEST(FrameMessages, CatalogHoldsEveryDefaultText) {
    const char* path = std::getenv("QV_CATALOG");
    ASSERT_NE(path, nullptr) << "the test runs with QV_CATALOG naming the built catalog";
    cmdtest::expectCatalogHolds(path, CmdMsg::All);
}

}  // namespace
