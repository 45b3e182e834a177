// qvrq's command line through the real program: help, version and usage on
// standard output, the argument check, a configuration without a resource
// manager, and every check of the option table with its message, the usage
// text where it comes, and exit 1. None of these reaches a daemon.
#include <string>
#include <vector>

#include "commands/qvrq/tests/program/QvrqProgram.h"

namespace qvrqtest {
namespace {

// Each of the three options must exit 0 and leave standard error empty. The usage is compared byte
// for byte, while the version line is pinned only by its start and one ending, so the parts
// between may change with the build.
TEST_F(QvrqProgram, HelpUsageAndVersionGoToStandardOutput) {
    cfgtest::Result r = run({"-?"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, Usage);
    EXPECT_EQ(r.err, "");

    r = run({"-v"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("qvrq             ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  238\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    r = run({"-H"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // The usage, then each piece with its blank line, in order.
    const std::vector<std::string> pieces = {
        Usage + "\nOptions:\n\n",
        " -?  Provides a short usage message.\n\n",
        " -H  Provides extended help information.\n\n",
        " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
        "operating system used to build the command.\n\n",
        " -W  Specifies that the width",
        " -l  Specifies that a long listing",
        " -m  Specifies that a medium listing",
        " -w  Provides Holvik WLM CPU",
        " -j joblist | joblist\n\n     Is a blank-delimited list of job steps",
        "              steps of the job.\n\n -u userlist\n\n     Is a blank-delimited list of users.",
        " -h hostlist\n\n     Is a blank-delimited list of machines.",
        " -f category_list\n\n     Specifies that a listing consisting of fields",
        "\n     %jn    Job Name\n     %sn    Step Name\n",
        "     %h     Host (First hostname if more than one host allocated to job)\n\n -r category_list\n\n",
        "     NOTE: -f, -r, -l options are mutually exclusive.\n\n -S <total | user | group | class>\n\n",
    };
    // The search for each piece starts where the last one ended, so a piece that is missing or out
    // of order fails even if its text stands earlier in the output. Several pieces hold only the
    // start of a paragraph; the text up to the next piece is skipped without a check.
    size_t at = 0;
    for (const std::string& p : pieces) {
        SCOPED_TRACE(p);
        const size_t found = r.out.find(p, at);
        ASSERT_NE(found, std::string::npos) << r.out;
        at = found + p.size();
    }
    // The last piece must reach the end of the output, which is why it is given in full up to its
    // closing blank line.
    EXPECT_EQ(at, r.out.size()) << "nothing after the last piece";
    // A doubled percent sign would mean that help text escaped for a format call was printed
    // without being formatted.
    EXPECT_EQ(r.out.find("%%"), std::string::npos);
}

// The user name holds the two UTF-8 bytes of an accented letter, both above 0x7f. The hex escape
// ends at the l, which is no hex digit; a letter from a to f there would be taken into the escape.
TEST_F(QvrqProgram, ANonAsciiArgumentIsRefused) {
    const cfgtest::Result r = run({"-u", "b\xc3\xa9la"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out,
              "qvrq: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
              "Exiting.\n");
}

TEST_F(QvrqProgram, NoResourceManagerInTheConfiguration) {
    // This replaces the file SetUp wrote by one without the two RESOURCE_MGR lines. The command
    // must stop on that alone, before it tries any connection.
    configure("", false);
    const cfgtest::Result r = run({});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvrq: The resource manager is not defined in the Quarvel configuration file.\n");
    EXPECT_EQ(r.err, "");
}

// Builds the message for a refused pair. The first name is the option being refused and the second
// the one already seen, so "-l -f" gives -f and then -l. With -S the order of the words does not
// matter: -S is always named second.
std::string incompatible(const char* a, const char* b) {
    std::string s = "qvrq: 2512-038 The ";
    s += a;
    s += " option and the ";
    s += b;
    s += " option are not compatible.\n";
    return s;
}

TEST_F(QvrqProgram, EveryOptionCheckEndsWithOne) {
    const std::string bad232 =
        "qvrq: 2512-232 The format of character string specified \"abc\" is not valid for a Quarvel job or job "
        "step.\n";
    const std::string e271 =
        "qvrq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n";
    const std::string e275 = "qvrq: 2512-275 An error was detected while processing the list of job names.\n";
    std::vector<std::string> forty{"-f"};
    // Gives 40 categories after -f, alternating the invalid %zz at even places with %id at odd
    // ones. From the fourth word on, every %id is also a duplicate, so both kinds of error come up
    // many times in one list.
    for (int i = 0; i < 40; ++i) forty.push_back(i % 2 ? "%id" : "%zz");
    // One command line with its expected output: the message, followed by the usage text when the
    // flag is set. An empty message with the flag set means the usage text alone.
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool usage;
    };
    // Similar lines can end differently. A -u or -h as the last word gets its own message and the
    // usage, but followed by another option it gets the list error without the usage. A bad word
    // in a list prints two messages, first for the word and then for the list, as "-j abc" does.
    // In the -w and -h cases "qia.1" names a whole job and is refused as no step id, while
    // "qia.1.0" names a step and gets as far as the next check.
    const std::vector<Case> cases = {
        // The refused pairs; -S is known from the first pass, so either order.
        {{"-S", "user", "-j", "qia.1"}, incompatible("-j", "-S"), true},
        {{"-j", "qia.1", "-S", "user"}, incompatible("-j", "-S"), true},
        {{"-S", "total", "-W"}, incompatible("-W", "-S"), true},
        {{"-W", "-S", "total"}, incompatible("-W", "-S"), true},
        {{"-l", "-f", "%id"}, incompatible("-f", "-l"), true},
        {{"-r", "%id", "-f", "%id"}, incompatible("-f", "-r"), true},
        {{"-w", "-f", "%id"}, incompatible("-f", "-w"), true},
        {{"-m", "-f", "%id"}, incompatible("-f", "-m"), true},
        {{"-f", "%id", "-S", "class"}, incompatible("-f", "-S"), true},
        {{"-S", "group", "-h", "qi-a1"}, incompatible("-h", "-S"), true},
        {{"-h", "qi-a1", "-S", "group"}, incompatible("-h", "-S"), true},
        {{"-r", "%id", "-l"}, incompatible("-l", "-r"), true},
        {{"-f", "%id", "-l"}, incompatible("-l", "-f"), true},
        {{"-w", "-l"}, incompatible("-l", "-w"), true},
        {{"-m", "-l"}, incompatible("-l", "-m"), true},
        {{"-l", "-S", "user"}, incompatible("-l", "-S"), true},
        {{"-r", "%id", "-m"}, incompatible("-m", "-r"), true},
        {{"-f", "%id", "-m"}, incompatible("-m", "-f"), true},
        {{"-w", "-m"}, incompatible("-m", "-w"), true},
        {{"-l", "-m"}, incompatible("-m", "-l"), true},
        {{"-S", "user", "-m"}, incompatible("-m", "-S"), true},
        {{"-l", "-r", "%id"}, incompatible("-r", "-l"), true},
        {{"-f", "%id", "-r", "%id"}, incompatible("-r", "-f"), true},
        {{"-w", "-r", "%id"}, incompatible("-r", "-w"), true},
        {{"-m", "-r", "%id"}, incompatible("-r", "-m"), true},
        {{"-r", "%id", "-S", "TOTAL"}, incompatible("-r", "-S"), true},
        {{"-S", "user", "-u", "alice"}, incompatible("-u", "-S"), true},
        {{"-u", "alice", "-S", "user"}, incompatible("-u", "-S"), true},
        {{"-w", "-u", "alice"}, incompatible("-u", "-w"), true},
        {{"-l", "-w"}, incompatible("-w", "-l"), true},
        {{"-f", "%id", "-w"}, incompatible("-w", "-f"), true},
        {{"-r", "%id", "-w"}, incompatible("-w", "-r"), true},
        {{"-m", "-w"}, incompatible("-w", "-m"), true},
        {{"-w", "-S", "user"}, incompatible("-w", "-S"), true},
        // The lists.
        {{"qia.1", "-j", "qia.2"}, "qvrq: 2512-273 A job list can be specified only once.\n", true},
        {{"-j", "qia.1", "qia.2", "-j", "qia.3"}, "qvrq: 2512-273 A job list can be specified only once.\n", true},
        {{"-u", "alice", "-j", "qia.1"},
         "qvrq: 2512-274 A job list can not be specified when a user list has also been specified.\n", false},
        {{"-j"}, e275, false},
        {{"-j", "-l"}, e275, false},
        {{"-j", "abc"}, bad232 + e275, false},
        {{"-h"}, "qvrq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", true},
        {{"-h", "-l"}, "qvrq: 2512-262 Encountered one or more errors while processing the list of host names.\n",
         false},
        {{"qia.1", "-u", "alice"},
         "qvrq: 2512-261 The -u option can not be used when a job list has already been specified.\n", true},
        {{"-u"}, "qvrq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", true},
        {{"-u", "-l"}, "qvrq: 2512-263 Encountered one or more errors while processing the list of user names.\n",
         false},
        {{"-f"}, e271, false},
        {{"-r", "-l"}, e271, false},
        {{"-f", "%zz"},
         "qvrq: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + e271, false},
        {{"-r", "%id", "%id"},
         "qvrq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n" + e271, false},
        {{"-f", "%Xu"},
         "qvrq: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + e271, false},
        // The summary kind, from the first pass.
        {{"-S"},
         "qvrq: 2512-417 No valid job summary type was specified. A valid job summary type is required with the "
         "-S option.\n",
         false},
        {{"-S", "queue"},
         "qvrq: 2512-417 No valid job summary type was specified. A valid job summary type is required with the "
         "-S option.\n",
         false},
        // Letters of the option string that qvrq does not take, and others.
        {{"-X", "a"}, "", true},
        {{"-c", "a"}, "", true},
        {{"-x"}, "", true},
        {{"-d"}, "", true},
        {{"-s"}, "", true},
        {{"-b"}, "", true},
        {{"-R", "a"}, "", true},
        {{"-z"}, "", true},
        // After the pass.
        {{"-h", "qi-a1", "-u", "alice", "-m"}, "qvrq: 2512-176 Internal errors detected. Exiting.\n", false},
        {{"-h", "qi-a1", "-j", "qia.1.0"},
         "qvrq: The -h option is compatible with a job list only when the -w option is also specified.\n", true},
        {{"-w", "-h", "qi-a1"},
         "qvrq: 2512-278 A step id must be specified when the -w and -h options are specified.\n", true},
        {{"-w", "-h", "qi-a1", "-j", "qia.1"},
         "qvrq: 2512-278 A step id must be specified when the -w and -h options are specified.\n", true},
        {{"-w", "-h", "qi-a1", "qi-a2", "-j", "qia.1.0"},
         "qvrq: 2512-279 The -w option only supports a single hostname.\n", true},
        {{"-w", "-h", "qi-a1", "-j", "qia.1.0", "qia.1.1"},
         "qvrq: 2512-280 The combination of -w and -h only supports a single step id.\n", true},
    };
    std::vector<Case> all = cases;
    // The long list is kept apart because its full output is not spelled out; the empty message
    // here is never compared.
    all.push_back({forty, std::string(), false});
    for (const Case& c : all) {
        SCOPED_TRACE(shown(c.args));
        const cfgtest::Result r = run(c.args);
        EXPECT_EQ(r.rc, 1);
        // Messages and usage go to standard output even on failure, so anything on standard error
        // is wrong.
        EXPECT_EQ(r.err, "");
        // Only the end of the output is compared here: however many messages come for the single
        // words, the list error must be last. When the output is shorter than that error, the
        // whole of it is compared, because the subtraction would wrap around and substr would
        // throw.
        if (c.args == forty) {
            // Each word is judged and the list refused; nothing past its room.
            EXPECT_EQ(r.out.size() >= e271.size() ? r.out.substr(r.out.size() - e271.size()) : r.out, e271);
            EXPECT_EQ(r.out.find(Usage), std::string::npos);
            continue;
        }
        // An exact match, so an extra message, a repeated usage text or a missing one fails the
        // case.
        EXPECT_EQ(r.out, c.message + (c.usage ? Usage : std::string()));
    }
}

// -D is the one option -S takes; without a daemon the summary's query then
// fails as a stopped resource manager does, past every option check.
TEST_F(QvrqProgram, DebugIsAllowedWithTheSummary) {
    // Both orders are tried because -S is found in a first pass over the words, whichever place it
    // has.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-D", "-S", "user"}, {"-S", "total", "-D"}}) {
        SCOPED_TRACE(shown(args));
        const cfgtest::Result r = run(args);
        EXPECT_EQ(r.rc, 1);
        // The absence of the incompatibility message would also hold for some other early refusal.
        // The receive error below shows that the command really got as far as its query.
        EXPECT_EQ(r.out.find("2512-038"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("qvrq: 2512-301 An error occurred while receiving data from the Quarv_resource_mgr "
                             "daemon on host rmqi71.\n"),
                  std::string::npos)
            << r.out;
    }
}

}  // namespace
}  // namespace qvrqtest
