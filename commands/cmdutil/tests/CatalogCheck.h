#pragma once
// Checks that a built catalog holds every catalogued message of a command
// with the very text its calls pass as the default.
#include <gtest/gtest.h>
#include <nl_types.h>

#include <string>

#include "commands/cmdutil/CmdMessages.h"

namespace cmdtest {

template <size_t N>
void expectCatalogHolds(const std::string& path, const CmdMsg::Catalogued (&messages)[N]) {
    nl_catd cd = catopen(path.c_str(), NL_CAT_LOCALE);
    ASSERT_NE(cd, reinterpret_cast<nl_catd>(-1)) << path;
    for (const CmdMsg::Catalogued& m : messages) {
        SCOPED_TRACE(std::to_string(m.set) + "/" + std::to_string(m.number));
        const char* text = catgets(cd, m.set, m.number, nullptr);
        ASSERT_NE(text, nullptr) << "missing from the catalog";
        EXPECT_STREQ(text, m.text);
    }
    catclose(cd);
}

}  // namespace cmdtest
