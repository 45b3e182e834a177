// The qvrconfig program's command line: the options refused together, the
// usage errors, the one stanza file of "-s -a -f", and the checks before the
// database call.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "configurator/tests/ProgramRun.h"

namespace {

// Kept as one constant because the tests compare complete output, in some cases with this text
// following a message.
const std::string UsageLine =
    "qvrconfig: Usage: qvrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] "
    "{-d keywords ... | [-N] -c keyword=value ...} | -s {-d stanza[=value[:substanza]] | [-N] -c "
    "stanza=value[:substanza] keyword1=value1... | [-N] -a stanza=value[:substanza] | [-N] -r "
    "stanza=value[:substanza] | [-N] -a -f stanza_file}\n";

// Runs the built program as a child process in a fresh directory and looks at its exit code and
// output only.
class QvrconfigProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/qvrconfig-prog-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The two defaults are added behind the caller's entries. The test that passes its own
    // QV_MASTER_CFG relies on that first entry being the one the program reads, so the order
    // matters.
    cfgtest::Result run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        std::vector<std::string> words{QV_QVRCONFIG};
        words.insert(words.end(), args.begin(), args.end());
        // Never the machine's own files.
        env.push_back("QV_MASTER_CFG=" + dir + "/no-Quarv.cfg");
        env.push_back("QV_CFGLOC=" + dir + "/no-cfgloc");
        return cfgtest::runAs(0, words, env, dir, "");
    }
    std::string dir;
};

// An option's words on a command line.
std::vector<std::string> withValue(char letter) {
    // Letters without an entry, such as i and s, stand alone: 't' gives "-t", "topo" while 'i'
    // gives just "-i".
    static const std::map<char, std::vector<std::string>> values = {
        {'t', {"topo"}}, {'f', {"file"}}, {'h', {"h1"}}, {'d', {"kw"}}, {'c', {"k=v"}}, {'a', {"st=v"}},
        {'r', {"st=v"}}};
    std::vector<std::string> w{std::string("-") + letter};
    if (auto it = values.find(letter); it != values.end()) w.insert(w.end(), it->second.begin(), it->second.end());
    return w;
}

// The refusal depends on the order of the options: the message names the later one, together with
// the list that belongs to it. That is why each row gives the letters that come before its option.
TEST_F(QvrconfigProgram, RefusedPairsNameTheOptionAndItsList) {
    struct Refusal {
        char option;
        const char* after;  // the letters it is refused after
        const char* list;   // as the message gives them
    } const table[] = {
        {'i', "cdsar", "-c, -d, -s, -a, -r"}, {'s', "it", "-i, -t"},
        {'t', "cdsar", "-c, -d, -s, -a, -r"}, {'f', "cdr", "-c, -d, -r"},
        {'d', "cifar", "-c, -i, -f, -a, -r"}, {'c', "difar", "-d, -i, -f, -a, -r"},
        {'a', "cidr", "-c, -i, -d, -r"},      {'r', "cifda", "-c, -i, -f, -d, -a"},
    };
    for (const Refusal& r : table) {
        // The row for 'f' with "cdr" makes three runs: "-c k=v -f file", "-d kw -f file" and "-r
        // st=v -f file".
        for (const char* before = r.after; *before; ++before) {
            std::vector<std::string> args = withValue(*before);
            const std::vector<std::string> second = withValue(r.option);
            args.insert(args.end(), second.begin(), second.end());
            SCOPED_TRACE(std::string(1, *before) + " then " + r.option);
            const cfgtest::Result res = run(args);
            EXPECT_EQ(res.rc, 1);
            // The whole output is compared, so the message has to come exactly once and be
            // followed by the usage.
            EXPECT_EQ(res.out, std::string("qvrconfig: 2512-039 The -") + r.option +
                                   " option is not compatible with any of the following options: " + r.list +
                                   ".\n" + UsageLine);
        }
    }
    // The table's other direction and the options it never refuses.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-i", "-t", "topo", "-f", "a", "-q", "-N"},
             {"-h", "h1", "-d", "kw", "-h", "h2"},
             {"-s", "-d", "kw"},
             {"-s", "-f", "x", "-a"},
             {"-t", "topo", "-i"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        // These runs may still fail for other reasons, such as the absent master file, so only the
        // absence of the refusal's message number is checked.
        EXPECT_EQ(run(args).out.find("2512-039"), std::string::npos);
    }
}

// Usage errors found here end with 255, unlike a refused pair of options, which ends with 1. The
// cases cover options without their value, values that do not convert to keyword items, such as
// "a!=b", and options that ask for no operation, such as "-t topo" alone.
TEST_F(QvrconfigProgram, UsageErrorsEndWith255) {
    struct Case {
        std::vector<std::string> args;
        bool usage_printed;
    } const cases[] = {
        {{}, true},
        {{"-q", "-N"}, true},  // neither counts
        {{"-h", "h1", "-i"}, true},
        {{"-i", "-h", "h1"}, true},
        {{"-h", "h1", "-s", "-d", "kw"}, true},
        {{"-s"}, false},  // no operation, after the ODBC library is loaded
        {{"-x"}, true},
        {{"-d"}, true},
        {{"-h"}, true},
        {{"-c", "a!=b"}, true},
        {{"-c", "kw"}, true},
        {{"-t", "topo"}, true},
        {{"-f", "file"}, true},
        {{"-s", "-a"}, true},
        {{"-d", ""}, true},
        {{"-i", "-t"}, true},
        {{"-s", "-r"}, true},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        const cfgtest::Result r = run(c.args);
        EXPECT_EQ(r.rc, 255);
        // For a case without usage the standard output must be empty. What went to standard error
        // is shown when the comparison fails.
        EXPECT_EQ(r.out, c.usage_printed ? UsageLine : std::string()) << r.err;
    }
}

// "-?" and "-H" both begin with the usage but differ in the exit code, 1 against 0, and "-H" goes
// on to describe the options.
TEST_F(QvrconfigProgram, HelpVersionAndTheArgumentCheck) {
    cfgtest::Result r = run({"-?"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, UsageLine);
    r = run({"-H"});
    EXPECT_EQ(r.rc, 0);
    // rfind with position 0 can match only at the start, so a result of 0 means that the output
    // begins with this text.
    EXPECT_EQ(r.out.rfind(UsageLine, 0), 0u) << r.out;
    EXPECT_TRUE(cfgtest::has(r.out, "  -N  Does not reconfigure the node after the change.\n")) << r.out;
    r = run({"-v"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("qvrconfig ", 0), 0u) << r.out;
    EXPECT_TRUE(cfgtest::has(r.out, "  238\n")) << r.out;
    // The two escaped bytes are one UTF-8 letter, and both lie above 127. The y after them is no
    // hexadecimal digit, so it ends the second escape.
    r = run({"-d", "k\xc3\xa9y"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out,
              "qvrconfig: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
              "Exiting.\n");
}

// The number of files is checked before the master configuration file is read: two files end with
// 1 and the usage, while one file gets as far as the absent master file and 255.
TEST_F(QvrconfigProgram, AStanzaFileAddTakesOneFile) {
    cfgtest::Result r = run({"-s", "-a", "-f", "one", "two"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "the option -a -f can only accept one parameter.\n" + UsageLine);
    // One file goes on, to the master configuration file (absent here).
    r = run({"-s", "-a", "-f", "one"});
    EXPECT_EQ(r.rc, 255);
    EXPECT_EQ(r.out, "qvrconfig: 2539-355 Error processing configuration file. Quarv.cfg\n");
}

TEST_F(QvrconfigProgram, OperationsNeedAMasterFileNamingTheDatabase) {
    const std::string master = dir + "/Quarv.cfg";
    // The commented QuarvDB line must not count as a value. The other two keywords make it a file
    // that can be read but does not name the database.
    std::ofstream(master) << "QuarvUserid = quarv\n# QuarvDB = commented\nQuarvConfig = /x\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-d", "kw"}, {"-c", "a=1"}, {"-s", "-d", "class"}, {"-s", "-r", "class=c1"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        // The same operation runs twice, first with the default path, where no file exists, then
        // with the file written above. The message changes from the unreadable file to the missing
        // keyword while the exit code stays 255.
        cfgtest::Result r = run(args);
        EXPECT_EQ(r.rc, 255);
        EXPECT_EQ(r.out, "qvrconfig: 2539-355 Error processing configuration file. Quarv.cfg\n");
        r = run(args, {"QV_MASTER_CFG=" + master});
        EXPECT_EQ(r.rc, 255);
        EXPECT_EQ(r.out,
                  "qvrconfig: 2544-017 A value for the keyword QuarvDB is not specified in the master configuration "
                  "file.\n");
    }
}

}  // namespace
