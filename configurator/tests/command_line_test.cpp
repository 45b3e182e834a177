// The configurator's command line: the members each option sets, the mode
// they choose, and what the program prints and exits with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/tests/ConfigFiles.h"
#include "config/tests/ShmSandbox.h"
#include "configurator/Configurator.h"
#include "configurator/tests/ProgramRun.h"

namespace {

struct Parsed {
    Configurator::Mode mode;
    int flags, update, stanza;
};

// Parses the words in this process, without running the program. The pointers are taken only after
// the program path is inserted, because the insertion may move the strings. The closing null is
// not part of the count passed on.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "/opt/bin/Quarv_configurator");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Configurator c;
    EXPECT_EQ(c.initialize(static_cast<int>(words.size()), argv.data()), 0);
    EXPECT_EQ(c.programName(), "Quarv_configurator");
    return {c.mode(), c.config_flags, c.update_option, c.disp_stanza_type};
}

// The flags start at 1 and options add bits, except that "-u" sets them to 32. So "-u stop -d"
// ends as 32 | 4 and deletes, while in "-d -u stop" the later "-u" drops the delete bit and the
// mode is update. An unknown "-u" word leaves update at -1 but still chooses the update mode. 222
// is the stanza value as long as no "-D" word has been recognised.
TEST(ConfiguratorCommandLine, OptionsSetTheMembersAndChooseTheMode) {
    using C = Configurator;
    struct Row {
        std::vector<std::string> words;
        Parsed want;
    } const rows[] = {
        {{}, {C::MODE_REFRESH, 1, -1, 222}},
        {{"-c", "-s", "-p"}, {C::MODE_REFRESH, 1 | 8 | 16, -1, 222}},
        {{"-r"}, {C::MODE_REFRESH, 3, -1, 222}},
        // Bit 4 is tested first; "-u" replaces the bits before it.
        {{"-u", "stop", "-d"}, {C::MODE_DELETE, 32 | 4, 1, 222}},
        {{"-d", "-u", "stop"}, {C::MODE_UPDATE, 32, 1, 222}},
        {{"-r", "-u", "reconfig"}, {C::MODE_UPDATE, 32, 3, 222}},
        {{"-u", "reconfig", "-r"}, {C::MODE_UPDATE, 32 | 2, 3, 222}},
        {{"-u", "recycle"}, {C::MODE_UPDATE, 32, 2, 222}},
        // Compared exactly: any other word signals nothing.
        {{"-u", "Stop"}, {C::MODE_UPDATE, 32, -1, 222}},
        {{"-u", "restart"}, {C::MODE_UPDATE, 32, -1, 222}},
        // "-D" without regard to case; an unknown word or none changes nothing.
        {{"-D", "CLASS"}, {C::MODE_REFRESH, 1, -1, 2}},
        {{"-D", "user"}, {C::MODE_REFRESH, 1, -1, 9}},
        {{"-D", "Group"}, {C::MODE_REFRESH, 1, -1, 5}},
        {{"-D", "mach_group"}, {C::MODE_REFRESH, 1, -1, 176}},
        {{"-D", "cluster"}, {C::MODE_REFRESH, 1, -1, 3}},
        {{"-D", "machine"}, {C::MODE_REFRESH, 1, -1, 222}},
        {{"-D"}, {C::MODE_REFRESH, 1, -1, 222}},
    };
    for (const Row& row : rows) {
        std::string what;
        for (const std::string& w : row.words) what += w + " ";
        // Names the row in failure messages; the checks are EXPECTs, so the later rows still run.
        SCOPED_TRACE(what);
        const Parsed got = parse(row.words);
        EXPECT_EQ(got.mode, row.want.mode);
        EXPECT_EQ(got.flags, row.want.flags);
        EXPECT_EQ(got.update, row.want.update);
        EXPECT_EQ(got.stanza, row.want.stanza);
    }
}

// Compared as a piece of standard error, so the blank before the last newline counts.
const char* const UsageLines =
    "Usage: Quarv_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n"
    "This binary should only ever be invoked from a Quarvel process. \n";

class ConfiguratorProgram : public ::testing::Test {
protected:
    // The comm directory is created before the configuration names it as COMM. MASTER points at a
    // path that nothing here creates.
    void SetUp() override {
        std::filesystem::create_directories(box.dir + "/comm");
        files.config("ADMIN_FILE = " + files.path("Quarv_admin") + "\nCOMM = " + box.dir + "/comm\nMASTER = " +
                     box.dir + "/no_master\n");
        files.admin("qv_cluster: type = cluster\n");
    }
    // The program's path is both what is executed and argv[0], which is why the usage rows expect
    // it at the start of the echoed command. User 0 tells runAs to leave the user unchanged.
    cfgtest::Result run(const std::vector<std::string>& options) {
        std::vector<std::string> words{QV_CONFIGURATOR};
        words.insert(words.end(), options.begin(), options.end());
        return cfgtest::runAs(0, words, {}, box.dir);
    }
    shmtest::ShmSandbox box;
    ConfigFiles files;
};

TEST_F(ConfiguratorProgram, ExitCodesAndWhatIsPrinted) {
    // The buffer is zeroed and one byte is held back, so even a truncated host name ends in a
    // null.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // The zero counts hold only if no earlier row has left a segment in the sandbox.
    const std::string removed = std::string("qvctl: 0 Quarvel configuration semaphores and 0 Quarvel shared memory "
                                            "segments have been removed from ") +
                                host + ".\n";
    // An empty part is found in every text, so "" checks nothing about that stream. The "-u -d"
    // row shows that an option is not accepted as the keyword, and the two orders of "-u stop" and
    // "-d" are told apart by their output: the removal count on standard error for delete, the
    // deleting line on standard output for update.
    struct Row {
        std::vector<std::string> options;
        int rc;
        std::string out, err;  // parts of each
    } const rows[] = {
        {{"-v"}, 0, "Quarv_configurator 1.0.0.0 ", ""},
        {{"-x"}, 2, "", std::string(QV_CONFIGURATOR) + " -x \n" + UsageLines},
        {{"-c", "extra"}, 2, "", std::string(QV_CONFIGURATOR) + " -c extra \n" + UsageLines},
        {{"-u"}, 2, "", UsageLines},
        {{"-u", "-d"}, 2, "", UsageLines},
        {{"-u", "stop", "-d"}, 0, "", removed},
        {{"-d", "-u", "stop"}, 0, "Deleting shared memory\n", ""},
        {{"-r", "-u", "reconfig"}, 0, "Deleting shared memory\n", ""},
        {{"-u", "reconfig", "-r"}, 0, "Deleting shared memory\n", ""},
        {{"-u", "bogus"}, 0, "Deleting shared memory\n", ""},
    };
    for (const Row& row : rows) {
        std::string what;
        for (const std::string& w : row.options) what += w + " ";
        SCOPED_TRACE(what);
        const cfgtest::Result r = run(row.options);
        EXPECT_EQ(r.rc, row.rc) << r.out << r.err;
        EXPECT_TRUE(cfgtest::has(r.out, row.out)) << r.out;
        EXPECT_TRUE(cfgtest::has(r.err, row.err)) << r.err;
        // Only this row is held to exact output: the first newline must be the last character, so
        // there is a single line. With empty output both sides would equal npos, so it is the part
        // check above that proves something was printed.
        if (row.options == std::vector<std::string>{"-v"}) {
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
}

}  // namespace
