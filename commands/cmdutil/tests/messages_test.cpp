// Every catalogued message of the frame is in the built catalog with the
// very text its calls pass as the default.
#include <gtest/gtest.h>
#include <nl_types.h>

#include <cstdlib>
#include <string>

#include "commands/cmdutil/CmdMessages.h"

namespace {

TEST(FrameMessages, CatalogHoldsEveryDefaultText) {
    const char* path = std::getenv("QV_CATALOG");
    ASSERT_NE(path, nullptr) << "the test runs with QV_CATALOG naming the built catalog";
    nl_catd cd = catopen(path, NL_CAT_LOCALE);
    ASSERT_NE(cd, reinterpret_cast<nl_catd>(-1)) << path;
    for (const CmdMsg::Catalogued& m : CmdMsg::All) {
        SCOPED_TRACE(std::to_string(m.set) + "/" + std::to_string(m.number));
        const char* text = catgets(cd, m.set, m.number, nullptr);
        ASSERT_NE(text, nullptr) << "missing from the catalog";
        EXPECT_STREQ(text, m.text);
    }
    catclose(cd);
}

}  // namespace
