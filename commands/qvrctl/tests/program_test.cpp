// qvrctl as a program: its options and keywords, the checks before it
// sends, what reaches a master or a schedd played by a peer, and the
// programs it runs (a recording stand-in in place of the configurator, the
// master program and the remote shell).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/common/CtlParms.h"
#include "commands/cmdutil/tests/CatalogCheck.h"
#include "commands/qvrctl/QvrctlMessages.h"
#include "configurator/tests/ProgramRun.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/StreamSecurity.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Peer.h"

namespace {

using T = CtlParms;

// Fills in the program name as qvrctl would print it. Only the first match of each tag is
// replaced, and "%2$s" contains neither tag, so later arguments stay unfilled: use it for texts
// whose one argument is the program name.
std::string named(const char* text) {
    std::string s(text);
    for (const char* tag : {"%1$s", "%s"})
        if (size_t at = s.find(tag); at != std::string::npos) s.replace(at, std::strlen(tag), "qvrctl");
    return s;
}

// The size test comes first because the unsigned subtraction would wrap around for a text shorter
// than the ending.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const std::string LongUsage = named(QvrctlMsg::Usage.text);
const std::string ShortUsage = named(QvrctlMsg::ShortUsage);

// What a test compares of a received command. The type stays -1 when no CtlParms was decoded, so a
// broken message shows up as a wrong type.
struct Control {
    int type = -1;
    std::vector<std::string> arguments;
    std::string name;
};

// The control parameters of a 71 a peer received.
Control decode(const Received& r) {
    Control c;
    BodyReader b = r.reader();
    b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        if (auto* p = dynamic_cast<CtlParms*>(e)) {
            c.type = p->type;
            // The strings are copied out here because p is the same object as e, which is
            // discarded below.
            for (int i = 0; i < p->arguments.size(); ++i) c.arguments.emplace_back(p->arguments[i].data());
            c.name = p->getName().data();
        }
        Element::discard(e);
        return true;
    });
    return c;
}

class Qvrctl : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/qvrctl-prog-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        std::ofstream(dir + "/hosts") << "127.0.0.1 node1\n127.0.0.2 node2\n";
        // The test process takes up the secret as a daemon does, and qvrctl finds the same file
        // through its environment variable, so both ends of a connection share it.
        ASSERT_EQ(ClusterSecret::create((dir + "/secret").c_str()), 0);
        ASSERT_EQ(StreamSecurity::setupDaemon((dir + "/secret").c_str()), 0);
        // The child takes the test's environment; a variable given twice
        // would be read from its first place. Set before the peers' threads
        // start, which read it.
        const std::vector<std::pair<std::string, std::string>> vars = {
            {"QV_MASTER_CFG", dir + "/Quarv.cfg"},
            {"QV_HOSTS_FILE", dir + "/hosts"},
            {"QV_NODE_NAME", "node1"},
            {"QV_RECORD_FILE", dir + "/record"},
            {StreamSecurity::SecretFileVariable, dir + "/secret"},
            {"LANG", "C"}};
        for (const auto& [k, v] : vars) setVar(k, v.c_str());
        // The port is known only once the peer listens, and configure() writes it into the
        // configuration; that is why configure() comes last in this method.
        master_port = master.listenTcp("127.0.0.2");
        schedd_port = schedd.listenTcp("127.0.0.2");
        ASSERT_GT(master_port, 0);
        ASSERT_GT(schedd_port, 0);
        // The handler reads the member when a message arrives, so a test can change the answer
        // between two runs without a new handler.
        master.on(71, [this](Exchange& x) { x.answer(master_answer); });
        schedd.on(71, [this](Exchange& x) { x.answer(schedd_answer); });
        configure("");
    }
    // Sets a variable, or removes it when v is null. Only the first call for a name saves the old
    // value: LANG goes to "C" in SetUp and perhaps to "C; id" later, yet TearDown still restores
    // what stood before the test.
    void setVar(const std::string& k, const char* v) {
        if (!saved.count(k)) {
            const char* old = std::getenv(k.c_str());
            saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (v)
            setenv(k.c_str(), v, 1);
        else
            unsetenv(k.c_str());
    }
    // The peers stop before the environment is put back, because their threads read it. A test may
    // already have stopped the master itself, so stop() can run twice on one peer.
    void TearDown() override {
        master.stop();
        schedd.stop();
        for (const auto& [k, v] : saved) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
        StreamSecurity::reset();
        std::filesystem::remove_all(dir);
    }

    // The configuration with extra lines; master_lines go to the master
    // configuration file.
    void configure(const std::string& extra, const std::string& master_lines = "") {
        // Each call writes the files anew, dropping lines from an earlier call. The unnamed
        // streams close at the end of their statement, so the text is on disk before qvrctl
        // starts.
        std::ofstream(dir + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << dir << "/Quarv_config\n"
                                          << "QuarvCfgProgram = " << QV_RECORD_ARGS << "\n"
                                          << master_lines;
        // The working defaults. Extra lines are written after them, and the tests count on the
        // later line winning: "QUARV_ADMIN =" in extra undoes "QUARV_ADMIN = root" here.
        std::map<std::string, std::string> kw = {{"ADMIN_FILE", dir + "/Quarv_admin"},
                                                 {"QUARV_ADMIN", "root"},
                                                 {"MASTER", QV_RECORD_ARGS},
                                                 {"BIN", dir},
                                                 {"QV_RSH_COMMAND", QV_RECORD_ARGS},
                                                 {"MASTER_STREAM_PORT", std::to_string(master_port)},
                                                 {"SCHEDD_STREAM_PORT", std::to_string(schedd_port)}};
        std::string text;
        for (auto& [k, v] : kw) text += k + " = " + v + "\n";
        std::ofstream(dir + "/Quarv_config") << text << extra;
        // Tests depend on what is absent here: node2 is no listed machine, which the machine
        // authentication case needs, and "tiny" is no class.
        std::ofstream(dir + "/Quarv_admin") << "qv_cluster: type = cluster\nsmall: type = class\n"
                                            << "large: type = class\nnode1: type = machine\n";
    }

    // Runs qvrctl to its end and returns exit code and output. The default uid 0 matches the
    // configured administrator, root. The environment list is empty because setVar() has already
    // changed the environment the child takes over.
    cfgtest::Result run(const std::vector<std::string>& args, uid_t uid = 0) {
        std::vector<std::string> words{QV_QVRCTL};
        words.insert(words.end(), args.begin(), args.end());
        return cfgtest::runAs(uid, words, {}, dir, "");
    }
    // The runs the recording stand-in journalled since the last call. As
    // root, reading the configuration runs the configurator itself (with
    // nothing, or "-p" after boot, recycle and reconfig): with
    // readers_too false those runs are left out.
    std::vector<std::string> recorded(bool readers_too = false) {
        std::vector<std::string> lines;
        // With no journal file the stream fails to open and the result is empty, which is how
        // tests see that nothing ran.
        std::ifstream in(dir + "/record");
        for (std::string l; std::getline(in, l);)
            if (readers_too || (l != "" && l != "-p")) lines.push_back(l);
        // Removing the journal makes the next call start from nothing. A test that runs programs
        // without calling this leaves their lines for the next call.
        std::filesystem::remove(dir + "/record");
        return lines;
    }
    // Values from before the test; an empty optional marks a variable that was not set and has to
    // be removed again.
    std::map<std::string, std::optional<std::string>> saved;

    std::string dir;
    Peer master, schedd;
    int master_port = -1, schedd_port = -1;
    // Both defaults mean success, though the two sides differ: qvrctl takes 0 from the master as
    // accepted, but 1 from the schedd.
    int master_answer = 0, schedd_answer = 1;
};

// The catalog's path comes from the environment; without it the test fails instead of passing
// unchecked.
TEST_F(Qvrctl, CatalogHoldsEveryDefaultText) {
    const char* path = std::getenv("QV_CATALOG");
    ASSERT_NE(path, nullptr);
    cmdtest::expectCatalogHolds(path, QvrctlMsg::All);
}

// Output is compared whole, so each row also fixes which usage follows an error. An unknown option
// letter gives the short usage and exit code 0, a clash gives its message and the short usage with
// 1, and a bad keyword gives its message and the long usage with 1. "-q" silences the text but
// keeps the exit code.
TEST_F(Qvrctl, OptionsAndUsageErrors) {
    // a is the option read second and b the one read first, so swapping the options on the command
    // line swaps them in the message.
    auto clash = [&](const char* a, const char* b) {
        return "qvrctl: 2512-039 The " + std::string(a) + " option is not compatible with any of the following options: " +
               b + ".\n" + ShortUsage;
    };
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;  // exactly; "*" for anything
    } const cases[] = {
        {{"-?"}, 0, ShortUsage},
        {{"-x", "drain"}, 0, ShortUsage},
        {{"-h"}, 0, ShortUsage},  // a missing value is a letter getopt refuses
        {{"-H"}, 0, LongUsage},
        {{"-q", "-H"}, 0, ""},
        {{"-g", "-h", "node2", "drain"}, 1, clash("-h", "-g")},
        {{"-h", "node2", "-g", "drain"}, 1, clash("-g", "-h")},
        {{"-a", "drain"}, 1, LongUsage},
        {{"-s", "drain"}, 1, LongUsage},
        {{"-"}, 1, LongUsage},
        {{"drain", "-x"}, 1, LongUsage},
        {{"drain", "startd", "-g"}, 1, LongUsage},
        {{}, 1, LongUsage},
        {{"-q"}, 1, ""},
        {{"-q", "-a", "drain"}, 1, ""},
        {{"-q", "drain", "-x"}, 1, ""},
        {{"purge"}, 1, "qvrctl: 2512-181 No machinelist specified for purge. Command was not sent.\n" + LongUsage},
        {{"frob"}, 1, "qvrctl: 2512-182 The keyword frob is not valid.\n" + LongUsage},
        {{"stop", "now"}, 1, "qvrctl: 2512-182 The keyword stop is not valid.\n" + LongUsage},
        {{"capture"}, 1, "qvrctl: 2512-185 No event name specified for capture. Command was not sent.\n" + LongUsage},
        {{"dumplogs", "all"}, 1,
         "qvrctl: 2512-040 Invalid input specified: \"all\" is not valid for \"dumplogs\".\n" + LongUsage},
    };
    for (const Case& c : cases) {
        // Labels a failure with the row's words, for example "[-q][-a][drain]"; the brackets keep
        // a word with blanks apart from two words.
        std::string shown;
        for (const std::string& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        const cfgtest::Result r = run(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
    }
    // The peer's list grows over the whole test, so one look after the loop covers all the rows.
    EXPECT_TRUE(master.received().empty());
    const cfgtest::Result v = run({"-v"});
    EXPECT_EQ(v.rc, 0);
    // A search from the end that may only match at position 0 is a prefix test; the rest of the
    // version line is left open.
    EXPECT_EQ(v.out.rfind("qvrctl ", 0), 0u) << v.out;
}

// The words after a keyword can change the type itself: "drain startd" is DRAINSTARTD without
// arguments, while "drain startd small large" becomes DRAINCLASS carrying both names. "allclasses"
// travels as an ordinary argument, and "dumplogs buffer" gives the same message as plain
// "dumplogs".
TEST_F(Qvrctl, EachKeywordReachesTheMasterAsItsTypeAndArguments) {
    struct Case {
        std::vector<std::string> words;
        int type;
        std::vector<std::string> arguments;
    } const cases[] = {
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
        {{"drain", "startd", "small", "large"}, T::DRAINCLASS, {"small", "large"}},
        {{"drain", "startd", "allclasses"}, T::DRAINCLASS, {"allclasses"}},
        {{"resume"}, T::RESUME, {}},
        {{"resume", "schedd"}, T::RESUMESCHEDD, {}},
        {{"resume", "startd"}, T::RESUMESTARTD, {}},
        {{"resume", "startd", "small"}, T::RESUMECLASS, {"small"}},
        {{"capture", "ev1"}, T::CAPTURE, {"ev1"}},
    };
    // Commands the master should have received so far. Its list is not cleared between rows, so
    // the expected count rises by one with each run.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + std::to_string(c.type));
        std::vector<std::string> args{"-h", "node2"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const cfgtest::Result r = run(args);
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
        // Only the keyword is printed, not the words after it: "drain startd small large" still
        // reports "Sent drain command".
        EXPECT_EQ(r.out, "qvrctl: Sent " + c.words[0] + " command to host node2\n") << r.err;
        // The message is taken in by the peer's own thread, so the wait has to come before back(),
        // which is undefined on an empty list.
        ASSERT_TRUE(master.waitForCount(++seen, 71));
        const Control got = decode(master.received().back());
        EXPECT_EQ(got.type, c.type);
        EXPECT_EQ(got.arguments, c.arguments);
        // The message names the user who ran the command; run() used uid 0.
        EXPECT_EQ(got.name, "root");
    }
    // "-q": nothing printed on success.
    const cfgtest::Result q = run({"-q", "-h", "node2", "flush"});
    EXPECT_EQ(q.rc, 0);
    EXPECT_EQ(q.out, "");
    // Quiet affects printing only: after the 18 rows this is the 19th command to arrive.
    EXPECT_TRUE(master.waitForCount(++seen, 71));
}

// Covers how an answer becomes an exit code and a message. From the master 0 is success, -1 is
// reported as a missing administrator right, and another value such as 5 as a send error. From the
// schedd 1 is success and 0 a send error. A connection closed without an answer counts as a send
// error on both sides.
TEST_F(Qvrctl, TheMastersAndTheSchedsAnswers) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int master_answer, schedd_answer;
        bool hang_up;
        int rc;
        std::string out;
    } const cases[] = {
        {"master accepts", {"drain"}, 0, 1, false, 0, "qvrctl: Sent drain command to host node2\n"},
        {"master refuses", {"drain"}, -1, 1, false, 1,
         "qvrctl: 2512-025 Only the Quarvel administrator is permitted to issue this command.\n"},
        {"master answers otherwise", {"drain"}, 5, 1, false, 1,
         "qvrctl: 2512-183 Error occurred sending drain command to node2\n"},
        {"master hangs up", {"drain"}, 0, 1, true, 1, "qvrctl: 2512-183 Error occurred sending drain command to node2\n"},
        {"schedd purges", {"purge", "node3"}, 0, 1, false, 0, "qvrctl: Sent purge command to host node2\n"},
        {"schedd refuses", {"purge", "node3"}, 0, 0, false, 1,
         "qvrctl: 2512-183 Error occurred sending purge command to node2\n"},
        {"schedd hangs up", {"purge", "node3"}, 0, 1, true, 1,
         "qvrctl: 2512-183 Error occurred sending purge command to node2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        master_answer = c.master_answer;
        schedd_answer = c.schedd_answer;
        // purge is the one keyword here that goes to the schedd; the peer has to match, or the
        // wait below would watch the wrong list.
        Peer& to = c.words[0] == "purge" ? schedd : master;
        // Several rows use the same peer, so the count is taken relative to what it already holds.
        const size_t before = to.received().size();
        // Each row installs its handler again, so a hang-up set by one row does not carry over to
        // a later one.
        if (c.hang_up)
            to.on(71, [](Exchange& x) { x.hangUp(); });
        else if (&to == &master)
            to.on(71, [this](Exchange& x) { x.answer(master_answer); });
        else
            to.on(71, [this](Exchange& x) { x.answer(schedd_answer); });
        std::vector<std::string> args{"-h", "node2"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const cfgtest::Result r = run(args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        // A connection that failed is also explained by the framework's
        // line before the command's own.
        EXPECT_TRUE(endsWith(r.out, c.out)) << r.out << r.err;
        // Even in the refused and hang-up rows the command must have arrived; this tells a bad
        // answer from a message that was not sent.
        ASSERT_TRUE(to.waitForCount(before + 1, 71));
        if (c.words[0] == "purge") {
            const Control got = decode(to.received().back());
            EXPECT_EQ(got.arguments, std::vector<std::string>{"node3"});
        }
    }
    // Nobody listening: a failed send.
    master.stop();
    // The configuration still names the stopped master's port, so the connection itself fails,
    // with the same message as a bad answer.
    const cfgtest::Result r = run({"-h", "node2", "flush"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(endsWith(r.out, "qvrctl: 2512-183 Error occurred sending flush command to node2\n")) << r.out;
}

// Each step breaks one setting and expects qvrctl to stop with the matching message. configure()
// runs again between steps, so that an earlier broken setting does not hide the next check.
TEST_F(Qvrctl, ChecksBeforeSending) {
    // rmshm alone runs the configurator's "-d" before any check: here the
    // configuration names no administrator.
    configure("QUARV_ADMIN =\n");
    cfgtest::Result r = run({"rmshm"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(recorded(), std::vector<std::string>{"-d"});

    // The same configuration stops an ordinary keyword, which shows that the success of rmshm
    // above came from skipping the check.
    r = run({"-h", "node2", "drain"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, named(QvrctlMsg::AdminMissing.text));

    configure("", "");
    std::filesystem::path missing = dir + "/no-master";
    {
        // Appended after the default MASTER line, so this later value counts. The inner block
        // closes the stream, which writes the line out before qvrctl reads the file.
        std::ofstream cfg(dir + "/Quarv_config", std::ios::app);
        cfg << "MASTER = " << missing.string() << "\n";
    }
    r = run({"-h", "node2", "drain"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvrctl: 2512-034 File " + missing.string() + " not found.\n");

    // The value is a bare path, so the configured value and the missing file in the message are
    // the same.
    configure("QV_RSH_COMMAND = " + dir + "/no-rsh\n");
    r = run({"-h", "node2", "drain"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvrctl: 2512-629 The configuration keyword QV_RSH_COMMAND is set to \"" + dir +
                         "/no-rsh\".  However, \"" + dir +
                         "/no-rsh\" is not found on the system.  Please verify that the full path name of the "
                         "executable is specified.\n");

    // No SEC_ADMIN_GROUP is configured, which is what the check finds. The setting is written in
    // lower case, the message shows it in upper case.
    configure("SEC_ENABLEMENT = vksec\n");
    r = run({"-h", "node2", "drain"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvrctl: 2512-191 VKSEC is enabled for this Quarvel cluster. The SEC_ADMIN_GROUP keyword of "
                     "the configuration file must be assigned a value.\n");

    // A class the configuration lacks; "allclasses" is not checked.
    configure("");
    // Taken before the refused commands, so that the comparison after the loop proves that neither
    // reached the master.
    const size_t before = master.received().size();
    for (const char* kw : {"drain", "resume"}) {
        // "small" is a configured class and "tiny" is not. One unknown name stops the whole
        // command, so nothing is sent for "small" either.
        r = run({"-h", "node2", kw, "startd", "small", "tiny"});
        EXPECT_EQ(r.rc, 22) << kw;
        EXPECT_NE(r.out.find("tiny"), std::string::npos) << r.out;
    }
    EXPECT_EQ(master.received().size(), before);
    r = run({"-h", "node2", "drain", "startd", "allclasses"});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(master.waitForCount(before + 1, 71));
}

TEST_F(Qvrctl, AUserOutsideTheAdministratorsIsStoppedButStartGoesOn) {
    const uid_t nobody = 65534;
    // mkdtemp creates the directory with mode 0700; without this the other user could neither read
    // the configuration nor write the journal.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    for (const char* kw : {"drain", "stop", "flush", "version", "ckconfig"}) {
        // Even version and ckconfig, which send nothing to the master, are refused to this user.
        const cfgtest::Result r = run({"-h", "node2", kw}, nobody);
        EXPECT_EQ(r.rc, 1) << kw;
        EXPECT_EQ(r.out, named(QvrctlMsg::NotAdmin.text)) << kw << r.err;
    }
    EXPECT_TRUE(master.received().empty());
    // start goes on: on the local host it runs the master program.
    const cfgtest::Result r = run({"start"}, nobody);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qvrctl: Attempting to start Quarvel on host node1\n");
    // The master program gets no arguments, which the journal shows as an empty line. The default
    // filter would drop that line, so this call asks for all of them.
    EXPECT_EQ(recorded(true), std::vector<std::string>{""});
}

// Compares the journal with the exact arguments. A local program gets its words bare, as in "-q
// -d". A remote one goes through the remote shell as host, "-n" and a command line whose words are
// in single quotes, because a shell on the far side reads it again. version and ckconfig also
// carry LANG; rmshm and start do not.
TEST_F(Qvrctl, ProgramsRunWithAnArgumentVector) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string recorded;
        std::string out;
    } const cases[] = {
        {{"version"}, {}, "-E", ""},
        {{"ckconfig"}, {}, "-c", ""},
        {{"-g", "ckconfig"}, {}, "-c", "qvrctl: 2512-040 Invalid input specified: \"ckconfig\" is not valid for \"-g\".\n"},
        {{"-q", "start", "drained"}, {}, "-q -d", ""},
        {{"-h", "node2", "version"}, {"LANG=en_US.UTF-8"}, "node2 -n LANG='en_US.UTF-8' '" QV_RECORD_ARGS "' '-E'", ""},
        // A LANG that is no locale name is not passed.
        {{"-h", "node2", "ckconfig"}, {"LANG=C; id"}, "node2 -n LANG='' '" QV_RECORD_ARGS "' '-c'", ""},
        {{"-h", "node2", "rmshm"}, {}, "node2 -n '" QV_RECORD_ARGS "' '-d'", ""},
        {{"-h", "node2", "start"}, {}, "", ""},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        // Split at the first equals sign, so a value could itself contain one.
        for (const std::string& e : c.env) setVar(e.substr(0, e.find('=')), e.substr(e.find('=') + 1).c_str());
        const cfgtest::Result r = run(c.args);
        // Put back before the next row, which would otherwise inherit this row's LANG.
        setVar("LANG", "C");
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
        // A remote start runs the qvrctl in the configured BIN directory of the other host, here
        // dir, and leaves the choice of master program to it. The output of this row is not
        // compared.
        if (c.args.back() == "start" && c.args[0] == "-h") {
            EXPECT_EQ(recorded(), std::vector<std::string>{"node2 -n '" + dir + "/qvrctl' 'start'"});
            continue;
        }
        EXPECT_EQ(r.out, c.out);
        // Equality with a one-element list also shows that the program ran exactly once.
        EXPECT_EQ(recorded(), std::vector<std::string>{c.recorded});
    }
    // Under machine authentication a host off the machine list is not
    // started, and nothing runs.
    configure("MACHINE_AUTHENTICATE = true\n");
    // Being left out this way is not counted as a failure: the exit code stays 0 although two
    // lines explain that nothing was started.
    cfgtest::Result off = run({"-h", "node2", "start"});
    EXPECT_EQ(off.rc, 0) << off.out << off.err;
    EXPECT_EQ(off.out, "qvrctl: Host name node2 not in machine list.\nqvrctl: Not starting Quarvel on node2.\n");
    EXPECT_TRUE(recorded().empty());
    configure("");

    // A host name that is not one is refused and counted; nothing runs.
    const cfgtest::Result r = run({"-h", "node2;touch x", "version"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("node2;touch x"), std::string::npos) << r.out;
    EXPECT_TRUE(recorded().empty());
    // A shell given this name unquoted would run "touch x" as a second command; in dir that would
    // leave the file behind.
    EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
}

// With "-g" the host list comes from the resource manager, played by a third peer. One unreachable
// host must not keep the command from the others, but it does turn the exit code to 1.
TEST_F(Qvrctl, AllHostsAreTheResourceManagersConfiguredMachines) {
    // The resource manager's answer: node2 reports, node4 never started and
    // has no address; both are configured.
    for (const char* n : {"node2", "node4"}) QvMachine::get_machine(n);
    // Declared before the peer on purpose: the handler holds a reference to it, and locals are
    // destroyed in reverse order, so the peer goes first.
    QvCluster cluster("qv_cluster");
    cluster.consolidate_machine_info();
    Peer resd;
    const int resd_port = resd.listenTcp("127.0.0.1");
    ASSERT_GT(resd_port, 0);
    resd.on(QueryClustersCmd, [&](Exchange& x) {
        x.reply(Outgoing::record().put([&](QvStream& s) {
            // The flag selects what is routed for the cluster; it is set back to 0 before the
            // stream is used for the next part.
            s.routeFlag(QvCluster::CountsRoute);
            Element* e = &cluster;
            const bool ok = s.route(e) != 0;
            s.routeFlag(0);
            return ok;
        }).put([](QvStream& s) {
            // The second part of the reply, an integer element. It is released after routing, so
            // the result is kept in ok first.
            Element* e = Element::allocate_int(0);
            const int ok = s.route(e);
            e->deallocate();
            return ok != 0;
        }));
    });
    const std::string resd_lines =
        "RESOURCE_MGR_LIST = node1\nRESOURCE_MGR_STREAM_PORT = " + std::to_string(resd_port) + "\n";
    configure(resd_lines);
    cfgtest::Result r = run({"-g", "drain"});
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    // Searched for instead of compared whole, since the failed connection to node4 may add lines
    // of its own.
    EXPECT_NE(r.out.find("qvrctl: Sent drain command to host node2\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("qvrctl: 2512-183 Error occurred sending drain command to node4\n"), std::string::npos)
        << r.out;
    ASSERT_TRUE(master.waitForCount(1, 71));
    EXPECT_EQ(decode(master.received().back()).type, T::DRAIN);
    EXPECT_TRUE(resd.waitForCount(1, QueryClustersCmd));

    // The resource manager does not answer.
    resd.stop();
    // Without a host list the command ends before any sending, so the master's count remains at
    // the one message from the first run.
    r = run({"-g", "drain"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(endsWith(r.out, "qvrctl: 2512-024 Error occurred getting cluster hostnames.\n")) << r.out;
    EXPECT_EQ(master.received().size(), 1u);
}

}  // namespace
