// The internal error report: its text, where it was raised, and whether the
// process ends (exit code 1) or goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include "util/QvExcept.h"

namespace {

TEST(QvExcept, LogsTheTextAndWhereThenEndsOnlyWhenAsked) {
    const struct {
        int exit_requested;
        int code;  // 7: the report returned to its caller
        const char* pattern;
    } cases[] = {
        {1, 1,
         "Machine n1 has a NULL machine group\\.\n"
         "Internal error reported at .*qvexcept_test\\.cpp, line [0-9]+\\. Exiting with code 1\\.\n"},
        {0, 7, "Machine n1 has a NULL machine group\\.\nInternal error reported at .*qvexcept_test\\.cpp, line [0-9]+\\.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit_requested);
        EXPECT_EXIT(
            {
                QV_EXCEPT(c.exit_requested, "Machine %s has a NULL machine group.\n", "n1");
                ::_exit(7);
            },
            ::testing::ExitedWithCode(c.code), c.pattern);
    }
    // A text without its newline gets one; a % in an argument stays text.
    EXPECT_EXIT(QV_EXCEPT(1, "config: %s", "100% -1"), ::testing::ExitedWithCode(1),
                "config: 100% -1\nInternal error reported at ");
}

}  // namespace
