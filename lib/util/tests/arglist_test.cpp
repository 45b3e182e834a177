/*
 * Feeds command lines and directory names to two small utilities and checks the answers, with null
 * and empty input beside the ordinary cases. The two tests share no state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/ArgList.h"
#include "util/FreeFsBlocks.h"

TEST(ArgList, SplitsAtBlanksWithoutAShell) {
    struct Case {
        const char* line;
        int rc;
        std::vector<std::string> words;
    } cases[] = {
        {"/bin/prog -a  b\tc", 0, {"/bin/prog", "-a", "b", "c"}},
        {"  lead trail  ", 0, {"lead", "trail"}},
        {"echo $(id) 'x y' ;rm", 0, {"echo", "$(id)", "'x", "y'", ";rm"}},
        {"", 1, {}},
        {" \t ", 1, {}},
        {nullptr, 1, {}},
    };
    for (const auto& c : cases) {
        ArgList a;
        EXPECT_EQ(a.make(c.line), c.rc) << (c.line ? c.line : "(null)");
        // Fatal on a mismatch, because the checks below index argv by the expected word count.
        ASSERT_EQ(a.count(), static_cast<int>(c.words.size()));
        char* const* argv = a.argv();
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_STREQ(argv[i], c.words[i].c_str());
        // The vector ends in a null pointer, the form execv expects, and this holds for the lines
        // that failed too.
        EXPECT_EQ(argv[c.words.size()], nullptr);
    }
}

TEST(FreeFsBlocks, KilobytesOfAnExistingDirectoryAndZeroOtherwise) {
    // mkdtemp writes the final name into this array, so it must be writable.
    char tmpl[] = "/tmp/qvfsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    EXPECT_GT(free_fs_blocks(tmpl), 0);
    EXPECT_EQ(free_fs_blocks("/no/such/dir/at/all"), 0);
    EXPECT_EQ(free_fs_blocks(""), 0);
    EXPECT_EQ(free_fs_blocks(nullptr), 0);
    rmdir(tmpl);
}
