// The control keyword forms: each accepted form's type and arguments, and
// the code of each refused one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/common/CtlParms.h"

namespace {

// Feeds keyword lines to CtlParms::setCtlParms and compares the return code, type and arguments
// with tables of accepted and refused forms. parse() builds the argument vector, puts known old
// values in the parameters and copies the result into an Outcome. The old type shows that a
// refusal leaves it alone, and the old argument shows that an accepted form replaces the list.
struct Outcome {
    int rc;
    int type;
    std::vector<std::string> arguments;
};

Outcome parse(std::vector<std::string> words, int type_before = -7) {
    // argv[0] is the program and argv[1] an option before the keyword.
    std::vector<std::string> all{"qvrctl", "-q"};
    // For the words drain startd the vector is qvrctl, -q, drain, startd: the count is 4 and the
    // keyword index 2.
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, so all must not grow or change after this loop.
    for (std::string& w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    CtlParms p;
    p.type = type_before;
    // An accepted form has to clear this; for start the expected list is empty.
    p.arguments.insert(string("stale"));
    Outcome o;
    o.rc = p.setCtlParms(static_cast<int>(all.size()), argv.data(), 2);
    o.type = p.type;
    // Copied out because p and its strings end with this function.
    for (int i = 0; i < p.arguments.size(); ++i) o.arguments.emplace_back(p.arguments[i].data());
    return o;
}

TEST(CtlParmsForms, AcceptedFormsGiveTheirTypeAndArguments) {
    using T = CtlParms;
    struct Case {
        std::vector<std::string> words;
        int type;
        std::vector<std::string> arguments;
    } const cases[] = {
        {{"version"}, T::VERSION, {}},
        {{"start"}, T::BOOT, {}},
        {{"start", "drained"}, T::BOOTDRAINED, {}},
        {{"stop"}, T::SHUTDOWN, {}},
        {{"recycle"}, T::RECYCLE, {}},
        {{"reconfig"}, T::REREAD_CONFIG, {}},
        {{"dumplogs"}, T::DUMPLOGS, {}},
        {{"dumplogs", "buffer"}, T::DUMPLOGS, {}},
        {{"dumplogs", "locks"}, T::DUMPLOCKS, {}},
        {{"flush"}, T::FLUSH, {}},
        {{"suspend"}, T::SUSPEND, {}},
        {{"drain"}, T::DRAIN, {}},
        {{"drain", "schedd"}, T::DRAINSCHEDD, {}},
        {{"drain", "startd"}, T::DRAINSTARTD, {}},
        {{"drain", "startd", "allclasses"}, T::DRAINCLASS, {"allclasses"}},
        {{"drain", "startd", "small", "large"}, T::DRAINCLASS, {"small", "large"}},
        {{"resume"}, T::RESUME, {}},
        {{"resume", "schedd"}, T::RESUMESCHEDD, {}},
        {{"resume", "startd"}, T::RESUMESTARTD, {}},
        {{"resume", "startd", "allclasses"}, T::RESUMECLASS, {"allclasses"}},
        {{"resume", "startd", "small"}, T::RESUMECLASS, {"small"}},
        {{"purge", "node3"}, T::PURGE, {"node3"}},
        {{"purge", "node3", "node4"}, T::PURGE, {"node3", "node4"}},
        {{"capture", "ev1"}, T::CAPTURE, {"ev1"}},
        {{"ckconfig"}, T::CKCONFIG, {}},
        {{"rmshm"}, T::RMSHM, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
        const Outcome o = parse(c.words);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.arguments, c.arguments) << "earlier arguments do not stay";
        // No accepted form gives PURGESCHEDD, and the word purgeschedd itself is refused with -2
        // below.
        EXPECT_NE(o.type, T::PURGESCHEDD);
    }
}

// Code -1 is for purge without a machine, -3 for capture without a name and -4 for dumplogs with
// words it does not take; other refusals give -2. A surplus word after capture is therefore -2,
// not -3. Keywords are case sensitive, and allclasses cannot be mixed with class names in either
// order.
TEST(CtlParmsForms, RefusedFormsGiveTheirCodeAndLeaveTheType) {
    struct Case {
        std::vector<std::string> words;
        int rc;
    } const cases[] = {
        {{"purge"}, -1},
        {{"capture"}, -3},
        {{"dumplogs", "all"}, -4},
        {{"dumplogs", "locks", "buffer"}, -4},
        {{"dumplogs", "buffer", "x"}, -4},
        {{"frobnicate"}, -2},
        {{"Drain"}, -2},
        {{"purgeschedd"}, -2},
        {{"version", "now"}, -2},
        {{"stop", "now"}, -2},
        {{"start", "quickly"}, -2},
        {{"start", "drained", "x"}, -2},
        {{"drain", "startd_"}, -2},
        {{"drain", "schedd", "x"}, -2},
        {{"resume", "all"}, -2},
        {{"drain", "startd", "allclasses", "small"}, -2},
        {{"drain", "startd", "small", "allclasses"}, -2},
        {{"capture", "a", "b"}, -2},
        {{"rmshm", "x"}, -2},
        {{""}, -2},
    };
    for (const Case& c : cases) {
        std::string shown;
        // The brackets keep the empty word visible in a failure's trace.
        for (const std::string& w : c.words) shown += "[" + w + "]";
        SCOPED_TRACE(shown);
        const Outcome o = parse(c.words);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.type, -7);
    }
}

TEST(CtlParmsForms, AnIndexPastTheWordsIsRefused) {
    char prog[] = "qvrctl";
    char* argv[] = {prog, nullptr};
    CtlParms p;
    // The index equals the count, where argv holds only its closing null. The next call has an
    // index within the count but no vector at all.
    EXPECT_EQ(p.setCtlParms(1, argv, 1), -2);
    EXPECT_EQ(p.setCtlParms(1, nullptr, 0), -2);
}

}  // namespace
