// The command line through the real program: which option refuses which
// (the order of a pair decides), the messages of missing words, the help
// texts and their exit codes. Refusals come before any query, so these runs
// need no resource manager; an accepted line goes on to ask it and, with
// none listening, ends in 2512-301.
#include "commands/qvrstatus/tests/program/ProgramFixture.h"

namespace {

using qvrstatustest::has;
using qvrstatustest::Program;
using qvrstatustest::UsageLine;

std::string refusal(const std::string& option, const std::string& list) {
    return "qvrstatus: 2512-039 The " + option + " option is not compatible with any of the following options: " +
           list + ".\n" + UsageLine;
}

struct Refused {
    std::vector<std::string> words;
    const char* option;
    const char* list;
};

TEST_F(Program, EveryRefusalNamesItsOptionAndListThenTheUsageLine) {
    const char* const D = "-l, -a, -f, -r, -M, -R, -h, -L";
    const char* const L = "-f, -r, -R, -M, -d, -a";
    const char* const A = "-l, -f, -r, -R, -M, -d, -L";
    const char* const R = "-f, -r, -l, -a, -M, -d, -L";
    const char* const Mc = "-f, -r, -l, -a, -d, -L";
    const char* const F = "-r, -l, -a, -R, -M, -d, -L";
    const char* const Rr = "-f, -l, -R, -M, -d, -a, -L";
    const char* const T = "-P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L";
    const char* const E = "-T, -M, -R, -a, -d, -f, -h, -l, -r, -L";
    const Refused rows[] = {
        {{"-l", "-d"}, "-d", D},
        {{"-L", "machine", "-d"}, "-d", D},
        {{"-h", "n1", "-d"}, "-d", D},
        {{"-f", "%n", "-l"}, "-l", L},
        {{"-d", "-l"}, "-l", L},
        {{"-a", "-l"}, "-l", L},
        {{"-l", "-a"}, "-a", A},
        {{"-L", "machine", "-a"}, "-a", A},
        {{"-a", "-L", "machine"}, "-a", A},
        {{"-M", "-R"}, "-R", R},
        {{"-L", "machine", "-R"}, "-R", R},
        {{"-l", "-M"}, "-M", Mc},
        {{"-d", "-M"}, "-M", Mc},
        {{"-r", "%n", "-f", "%n"}, "-f", F},
        {{"-L", "cluster", "-f", "%n"}, "-f", F},
        {{"-L", "machine", "-f", "%n"}, "-f", F},
        {{"-R", "-f", "%n"}, "-f", F},
        {{"-f", "%n", "-r", "%n"}, "-r", Rr},
        {{"-M", "-r", "%n"}, "-r", Rr},
        {{"-d", "-h", "n1"}, "-h", "-d"},
        {{"-h", "n1", "-T", "supernode_001"}, "-T", T},
        {{"-L", "machine", "-T", "supernode_001"}, "-T", T},
        {{"-l", "-T", "supernode_001"}, "-T", T},
        {{"-e", "-p"}, "-e", E},
        {{"n1", "-e"}, "-e", E},
        {{"-e", "-l"}, "-e", E},
        {{"-L", "cluster", "-e"}, "-e", E},
        {{"-T", "supernode_001", "-e"}, "-e", E},
        {{"-p", "-h", "n1"}, "-p", E},
        {{"n1", "-p"}, "-p", E},
        {{"-p", "-L", "cluster"}, "-p", E},
    };
    for (const Refused& row : rows) {
        std::string line;
        for (const std::string& w : row.words) line += w + " ";
        SCOPED_TRACE(line);
        const qvrstatustest::Outcome r = run(row.words);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, refusal(row.option, row.list));
    }
}

TEST_F(Program, TheOtherOrderOfEachPairIsAccepted) {
    const std::vector<std::vector<std::string>> rows = {
        {"-L", "machine", "-l"}, {"-R", "-M"}, {"-T", "supernode_001", "-h", "n1"}, {"-T", "supernode_001", "n1", "n2"},
        {"-e", "-W"}, {"-p", "-D"}, {"-e", "n1", "n2"}, {"n1", "n2"}, {"-h", "n1", "-L", "cluster"},
    };
    for (const std::vector<std::string>& words : rows) {
        std::string line;
        for (const std::string& w : words) line += w + " ";
        SCOPED_TRACE(line);
        const qvrstatustest::Outcome r = run(words);
        EXPECT_FALSE(has(r.out, "2512-039")) << r.out;
        EXPECT_FALSE(has(r.out, "Usage:")) << r.out;
        // Accepted: it went on to ask the resource manager, which does not listen.
        EXPECT_TRUE(has(r.out, "qvrstatus: 2512-301 An error occurred while receiving data from the "
                               "Quarv_resource_mgr daemon on host rmqi71.\n"))
            << r.out;
        EXPECT_EQ(r.rc, 1);
    }
}

struct Failure {
    std::vector<std::string> words;
    std::string out;
};

TEST_F(Program, MissingOrWrongWordsAndStrayOptions) {
    const std::string badCategory =
        "qvrstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
    const std::string noLevel =
        "qvrstatus: 2512-290 No valid query level was specified. A valid query level is required with the -L "
        "option.\n";
    const Failure rows[] = {
        {{"-f", "-l"}, badCategory + UsageLine},
        {{"-r"}, badCategory + UsageLine},
        {{"-f", "%x"}, badCategory + UsageLine},
        {{"-f", "%N"}, badCategory + UsageLine},
        {{"-f", "%n", "%n"},
         std::string("qvrstatus: 2512-293 A duplicate category associated with -f or -r option has been "
                     "specified.\n") +
             UsageLine},
        {{"-L"}, noLevel},
        {{"-L", "nodes"}, noLevel},
        {{"-L", "-l"}, noLevel},
        {{"-T"},
         "qvrstatus: 2512-307 No valid topology group was specified. A valid topology group is required with the -T "
         "option.\n"},
        {{"n1", "-W", "n2"}, UsageLine},
        {{"-x"}, UsageLine},
    };
    for (const Failure& row : rows) {
        std::string line;
        for (const std::string& w : row.words) line += w + " ";
        SCOPED_TRACE(line);
        const qvrstatustest::Outcome r = run(row.words);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, row.out);
    }
}

TEST_F(Program, UsageVersionAndHelpEndWithZero) {
    const qvrstatustest::Outcome usage = run({"-?"});
    EXPECT_EQ(usage.rc, 0);
    EXPECT_EQ(usage.out, UsageLine);
    const qvrstatustest::Outcome version = run({"-v"});
    EXPECT_EQ(version.rc, 0);
    EXPECT_TRUE(has(version.out, "qvrstatus")) << version.out;

    const std::string i(16, ' ');
    std::string help =
        "qvrstatus: Usage: qvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-e] [-p] [-f category_list] [-r "
        "category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n\n";
    const char* const lines[] = {
        "Options:", "",
        "-?  Provides a short usage message.", "",
        "-H  Provides extended help information.", "",
        "-v  Outputs the name of the command, release number, service level,",
        "service level date, and operating system used to build the command.", "",
        "-W  Specifies that the width of columns in tabular output will be", "increased to fit widest entry.", "",
        "-d  Displays the current list of regions and its region managers for", "the cluster.", "",
        "-R  Displays status of consumable resources associated with", "selected machines.", "",
        "-M  Displays status of MCMs associated with the selected machines.",
        "-l  Specifies that a long listing be generated for each machine for", "which status is requested.", "",
        "-a  Displays status of the the actual physical adapters on each machine.", "",
        "-L  Selects the level of detail to be displayed.", "",
        "-e  Displays energy coefficients of the cluster.", "",
        "-p  Displays information about the energy consumption of the cluster.", "",
        "-f category_list", "",
        "Specifies that a short listing consisting of fields specified in",
        "category list be generated for each machine for which status is",
        "requested. Each category that you specify must be preceded by",
        "a percent sign. This flag allows you to create a customized",
        "version of the standard qvrstatus listing. The category list is a",
        "blank delimited list and can be any combinations and permutations", "of the following categories:", "",
        "%n     Machine Name", "%sca   Schedd Availability", "%sta   Startd Availability",
        "%scs   State of the schedd daemon", "%sts   State of the startd daemon",
        "%inq   Number of jobs in the queue that are", "scheduled from this machine",
        "%act   Number of jobs that the schedd has dispatched", "%l     Berkeley one-minute load average",
        "%i     Number of seconds since keyboard or mouse", "activity was detected", "%o     OpSys. Operating System",
        "%a     Arch. Hardware Architecture", "%v     Free virtual memory. Available swap space",
        "%d     Available disk space in Quarvel execute directory", "%m     Physical memory",
        "%cpu   Number of CPUs on this machine", "%cm    CustomMetric", "",
        "-r category_list", "",
        "Specifies that a short raw listing consisting of fields",
        "specified in category list be generated for each machine for which",
        "status is requested. The supported categories of -r option are the",
        "same as those associated with the -f option.", "",
        "hostlist", "", "Is a blank-delimited list of machine names.", "",
        "NOTE: -e is mutually exclusive from all the other options.", "",
        "NOTE: -l, -f, -r, -R, -M options are mutually exclusive.", "",
        "NOTE: -L is mutually exclusive from -R, -F, -M, -a, -C, -P, -f, -r options.", "",
    };
    for (const char* l : lines) help += (*l ? i + l : std::string()) + "\n";
    const qvrstatustest::Outcome extended = run({"-H"});
    EXPECT_EQ(extended.rc, 0);
    EXPECT_EQ(extended.out, help);
}

}  // namespace
