/*
 * Checks quickFormat against std::vsnprintf, which serves as the expected answer, so the tests
 * hold no hand-written output. Two variadic wrappers differ only in the formatter they call, and
 * same() runs both over a range of buffer sizes and compares results and bytes. The second test
 * covers formats that quickFormat declines: it must return -1 and leave the start of the buffer
 * alone, so that a caller can still hand the format to vsnprintf.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/QuickFormat.h"

namespace {

int quick(char* out, size_t room, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = quickFormat(out, room, fmt, ap);
    va_end(ap);
    return n;
}

int reference(char* out, size_t room, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(out, room, fmt, ap);
    va_end(ap);
    return n;
}

// The formatter against vsnprintf at every room from 0 to past the whole
// text: the same result and the same bytes, a NUL included.
template <class... A>
void same(const char* fmt, A... args) {
    char want[256];
    const int full = reference(want, sizeof want, fmt, args...);
    ASSERT_GE(full, 0);
    // Keeps the text short of the 256-byte arrays: the largest room tried is full + 2, at most
    // 251.
    ASSERT_LT(full, 250);
    // Room 0 allows no write at all, room == full cuts the last character to fit the NUL, and full
    // + 1 is the first size that holds the whole text.
    for (size_t room = 0; room <= static_cast<size_t>(full) + 2; ++room) {
        char a[256], b[256];
        std::memset(a, '#', sizeof a);
        std::memset(b, '#', sizeof b);
        const int wn = reference(a, room, fmt, args...);
        const int qn = quick(b, room, fmt, args...);
        ASSERT_EQ(qn, wn) << fmt << " room " << room;
        // Compares the whole arrays, not just the text, so a byte written beyond room shows up as
        // a lost '#'.
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << fmt << " room " << room << ": \"" << want << "\"";
    }
}

TEST(QuickFormat, MatchesVsnprintfForEveryConversionItTakes) {
    same("plain text, no conversion\n");
    same("");
    same("%%d is 100%% literal %%\n");
    same("%s-%d: Attempting to lock Step %s for read, value = %d\n", "RkDaemon::queryAllCmd", 412, "h.example.7.0", -3);
    same("%s: Job %s, jobRef count decremented to %d. Job deleted.\n", "f", "", 0);
    same("null text %s|%s|\n", static_cast<const char*>(nullptr), "x");
    same("%c%c%c", 'a', 0xe9, '!');
    same("%d %d %d %i", INT_MIN, INT_MAX, 0, -1);
    same("%u %x %X", 4000000000u, 0xdeadbeefu, 0xabcu);
    same("%ld %ld %lu %lx", LONG_MIN, LONG_MAX, ULONG_MAX, 0x1234abcdUL);
    same("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, 0ULL);
    same("%zu %zx bytes", static_cast<size_t>(123456789), static_cast<size_t>(255));
    same("%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", "Quarv_schedd",
         "virtual Element* RkJobStructure::fetch(QV_Specification)", "QV_VarJobSomething", 12345L);
    // Argument 2 is used before argument 1 and then again. A va_list can only be read in order, so
    // the types of both must be known before the first is fetched.
    same("%2$s then %1$d then %2$s again", 7, "two");
}

TEST(QuickFormat, LeavesEverythingElseToVsnprintfUntouched) {
    const char* const others[] = {
        "%5d", "%-5s", "%.3s", "%05d", "%+d", "% d", "%#x", "%f", "%e", "%g", "%p", "%n", "%hd", "%hhd", "%ls",
        "%lc", "%zd", "%jd", "%*d", "%1$d %d", "%d %1$d", "%2$d", "%17$d", "trailing %", "%q",
        "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d",  // more than it keeps
        "%1$d %1$s",                          // one argument, two types
    };
    for (const char* fmt : others) {
        char out[64];
        std::memset(out, '#', sizeof out);
        // The arguments are plain ints whatever the format says. With "%-5s" or "%n" the 1 would
        // be taken for a pointer, so the refusal has to come before an argument is used.
        EXPECT_EQ(-1, quick(out, sizeof out, fmt, 1, 2, 3)) << fmt;
        EXPECT_EQ('#', out[0]) << fmt;
    }
}

}  // namespace
