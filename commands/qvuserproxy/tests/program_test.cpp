// qvuserproxy through the real program, with a harness playing the schedd on
// its pipes; the cases that need one of its calls to fail run its main in a
// forked child with that call replaced.
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/cmdutil/tests/CatalogCheck.h"
#include "commands/qvuserproxy/QvUserProxy.h"
#include "commands/qvuserproxy/UserProxyMessages.h"
#include "commands/qvuserproxy/tests/ProxyHarness.h"
#include "sdo/IntegerElement.h"

namespace fs = std::filesystem;
using namespace uptest;

namespace {

// The variable exists only so that the call runs during static initialisation, before the tests
// start. The test framework owns the Users object afterwards, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Users);

// Both references point into the vector that Users::SetUp fills, so they are valid only inside a
// running test, not in a static initialiser.
const User& u1() { return Users::the->users[0]; }
const User& u2() { return Users::the->users[1]; }

// OptionTable compares this for equality with all of standard error, so each character counts,
// including the blank before the first newline.
std::string usageText() {
    return "Usage: qvuserproxy [-v] [-i|-f] [-d|-r|-w|-rw] \n"
           "This binary should only ever be invoked by the Quarv_schedd daemon.\n";
}

// Gives one path per line, so a caller can count logs by counting newlines; no match gives an
// empty text. Proxy::wait() sets its pid to -1, so a caller that looks after the exit must have
// kept the pid.
std::string logFiles(pid_t pid) {
    glob_t g{};
    std::string out;
    if (glob(("/tmp/qv_proxy_log." + std::to_string(pid) + ".*").c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out += std::string(g.gl_pathv[i]) + "\n";
    // Runs after a failed glob too, which the zeroed glob_t allows.
    globfree(&g);
    return out;
}

// A directory of u1's that the cases work in.
std::string workDir(const std::string& name) {
    const std::string d = u1().home + "/" + name;
    // Clears what an earlier use of the same name left, so a check that a file is absent starts
    // from an empty directory.
    fs::remove_all(d);
    fs::create_directories(d);
    // The directory is made with the test's own identity. The program works as u1 and puts its
    // temporary files beside the destinations, so u1 must be able to write here.
    chown(d.c_str(), u1().uid, u1().gid);
    return d;
}

void writeAs(const std::string& path, const std::string& text, const User& u, mode_t mode = 0644) {
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // its owner and mode change.
    std::ofstream(path, std::ios::trunc) << text;
    chown(path.c_str(), u.uid, u.gid);
    // Comes after chown and sets the mode outright, so the umask has no say and special bits hold:
    // 01755 stays 01755.
    chmod(path.c_str(), mode);
}

TEST(UserProxyProgram, TheCatalogHoldsTheTexts) {
    // Only the texts listed in Child are handed to the check, so a text added to UserProxyMsg must
    // be added to that array as well.
    cmdtest::expectCatalogHolds(std::getenv("QV_CATALOG"), UserProxyMsg::Child);
}

TEST(UserProxyProgram, InstalledModeIsPlainExecutable) {
    struct stat st{};
    ASSERT_EQ(0, stat(QV_QVUSERPROXY, &st));
    // The mask keeps the set-user-id, set-group-id and sticky bits: a mode of 04755 would show up
    // here, where a mask of 0777 would hide it.
    EXPECT_EQ(0755u, st.st_mode & 07777) << "never set-user-id";
}

TEST(UserProxyProgram, OptionTable) {
    const std::string long_word(1024, 'a');
    struct Case {
        std::vector<std::string> args;
        int rc;
    };
    // Each "-p ..." entry is a single argument whose words the program splits itself. The rows
    // vary one thing at a time: a word too few, "12x" and "three" where a number belongs, 99 where
    // 100 is accepted elsewhere, an unknown trailing option, an overlong word. -v ends with 0 even
    // without a stage option.
    const Case cases[] = {
        {{}, 2},
        {{"-i", "-f"}, 2},
        {{"-f", "-i"}, 2},
        {{"-i", "-r", "-d"}, 2},
        {{"-i", "-d", "-w"}, 2},
        {{"-i", "-w", "-r"}, 2},
        {{"-i", "-rx"}, 2},
        {{"-i", "-rw", "-d"}, 2},
        {{"-i", "-x"}, 2},
        {{"-r"}, 2},
        {{"-i", "-p /home 12 host 3"}, 2},
        {{"-i", "-p /home 12x host 3 exe 100"}, 2},
        {{"-i", "-p /home 12 host three exe 100"}, 2},
        {{"-i", "-p /home 12 host 3 exe 99"}, 2},
        {{"-i", "-p /home 12 host 3 exe 140 -q"}, 2},
        {{"-i", "-p " + long_word + " 12 host 3 exe 100"}, 2},
        {{"-i", "-p /h 12 host 3 " + long_word + " 100 -rw"}, 2},
        {{"-i", "-d", "-p /home 12 host 3 exe 100"}, 2},
        {{"-v"}, 0},
        {{"-i", "-v"}, 0},
    };
    for (const Case& c : cases) {
        std::string trace;
        // Cuts long arguments to 40 characters, so that a failure in the 1024-letter rows stays
        // readable.
        for (const std::string& a : c.args) trace += (a.size() > 40 ? a.substr(0, 40) + "..." : a) + " ";
        SCOPED_TRACE(trace);
        Proxy p;
        p.start(c.args);
        // If a bad option were accepted by mistake, the program would meet the end of its input
        // instead of waiting for a credential, and the case would fail rather than hang.
        p.closeInput();
        const int rc = p.wait();
        EXPECT_EQ(c.rc, rc);
        if (c.rc == 2) {
            EXPECT_EQ(usageText(), p.stderr_text);
        } else {
            EXPECT_EQ("", p.stderr_text);
        }
    }
}

// "-i" as root with u1's credential: the second stage as u1.
TEST(UserProxyProgram, TheSecondStageIsTheUser) {
    Proxy p;
    p.start({"-i", "-d"});
    p.sendCredential(credentialOf(u1()));
    int ready = -1;
    std::string reason;
    ASSERT_TRUE(p.readReady(ready, reason));
    EXPECT_EQ(1, ready) << reason;
    // The program is waiting for the lists now.
    const std::string ids = std::to_string(u1().uid), gid = std::to_string(u1().gid);
    // The four numbers are the real, effective, saved and file system ids. All must be u1's: a
    // saved id of 0 would let the process become root again. Reading them here is free of races
    // because the program is blocked until the lists arrive.
    EXPECT_EQ("\t" + ids + "\t" + ids + "\t" + ids + "\t" + ids, statusLine(p.pid, "Uid"));
    EXPECT_EQ("\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid, statusLine(p.pid, "Gid"));
    // The kernel ends the Groups line with a blank. A single number means that none of root's
    // supplementary groups were kept.
    EXPECT_EQ("\t" + gid + " ", statusLine(p.pid, "Groups"));
    EXPECT_EQ(p.pid, getpgid(p.pid)) << "a process group of its own";
    EXPECT_EQ(fs::path(u1().home), fs::read_symlink("/proc/" + std::to_string(p.pid) + "/cwd"));
    // The program was started with -i and now shows -f under the same pid: the first stage
    // replaced itself by exec, which keeps the process id, and passed the operation on.
    const std::vector<std::string> argv = cmdline(p.pid);
    ASSERT_EQ(3u, argv.size());
    EXPECT_EQ("-f", argv[1]);
    EXPECT_EQ("-d", argv[2]);
    const std::string logs = logFiles(p.pid);
    EXPECT_EQ(1, std::count(logs.begin(), logs.end(), '\n')) << "its standard error goes to its log";
    // Kept because wait() resets p.pid to -1 and the log is looked up by pid afterwards.
    const pid_t pid = p.pid;
    // This is one empty list, not an absent one; a deletion reads a single list.
    p.sendLists({{}});
    // Acknowledgements seen in these tests are 1, 0 and -1, so -2 can't be mistaken for one that
    // was read.
    int ack = -2;
    ASSERT_TRUE(p.readInt(ack));
    EXPECT_EQ(1, ack);
    EXPECT_EQ(0, p.wait());
    EXPECT_EQ("", logFiles(pid)) << "the log is removed at exit";
    // These lines were written while standard error went to the log. Finding them on the pipe
    // shows that the log's content was copied there before the file was removed.
    EXPECT_TRUE(has(p.stderr_text, "Writing ready flag to Schedd.")) << p.stderr_text;
    EXPECT_TRUE(has(p.stderr_text, "Sending acknowledgement(1).")) << p.stderr_text;
}

TEST(UserProxyProgram, TheRebuiltArgumentLine) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // Escapes stay as they came: "%20" decoded here would put a blank in the line and turn one
    // word into two when the second stage splits it again.
    const Case cases[] = {
        {{"-i", "-d"}, "-d"},
        {{"-i", "-rw"}, "-rw"},
        {{"-i", "-r"}, "-r"},
        {{"-i", "-w"}, "-w"},
        {{"-i", "-p /sub%20dir 12 host.one 3 /bin/a%25b 140 -rw"}, "-p /sub%20dir 12 host.one 3 /bin/a%25b 140 -rw"},
        {{"-i", "-p /home/u 7 h 2 exe 100 -w"}, "-p /home/u 7 h 2 exe 100 -w"},
        {{"-i", "-p /home/u 7 h 2 exe 100"}, "-p /home/u 7 h 2 exe 100"},
        // The words come from the argument after the stage option.
        {{"-i", "-p /a 1 h 1 e 100", "-p /b 2 g 2 f 140"}, "-p /a 1 h 1 e 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Static storage lets the lambda below use the list without capturing it. It must be
        // filled before startHere, because the forked child sees the values as they were at the
        // fork.
        static std::vector<std::string> args;
        args = c.args;
        Proxy p;
        p.startHere({}, [] {
            QvUserProxy proxy;
            std::vector<std::string> w{"qvuserproxy"};
            w.insert(w.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& s : w) argv.push_back(s.data());
            argv.push_back(nullptr);
            proxy.initialize(static_cast<int>(w.size()), argv.data());
            // The bar separates the two results for the parent, which cuts at the first one; no
            // expected line contains a bar.
            const std::string line = proxy.rebuiltArguments() + "|" + proxy.submit_cwd;
            (void)!write(2, line.data(), line.size());
            // Ends the child inside the prepare step, so qvuserproxy_main is never reached and the
            // empty argument list given to startHere doesn't matter.
            _exit(0);
        });
        EXPECT_EQ(0, p.wait());
        EXPECT_EQ(c.line, p.stderr_text.substr(0, p.stderr_text.find('|')));
        if (has(c.line, "%20")) {
            EXPECT_EQ("/sub dir", p.stderr_text.substr(p.stderr_text.find('|') + 1)) << "decoded";
        }
    }
}

TEST(UserProxyProgram, SigtermEndsWithFifteenAndHandsTheLogOver) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer holds the signal back while the program waits on
    // its pipe, so it is never handled there; every other build runs this.
    GTEST_SKIP() << "signal delivery in a wait differs under the thread sanitizer";
#endif
    Proxy p;
    p.start({"-i", "-d"});
    p.sendCredential(credentialOf(u1()));
    int ready = -1;
    std::string reason;
    // Waiting for the flag makes sure that the signal meets the second stage, past the exec, and
    // not a process still changing its identity.
    ASSERT_TRUE(p.readReady(ready, reason));
    ASSERT_EQ(1, ready);
    kill(p.pid, SIGTERM);
    // wait() would return 143 (128 + 15) if the signal itself had killed the program. A plain 15
    // means that the handler ran and the program exited by its own path.
    EXPECT_EQ(15, p.wait());
    EXPECT_TRUE(has(p.stderr_text, "Received SIGTERM ...")) << p.stderr_text;
    EXPECT_TRUE(has(p.stderr_text, "Proceeding with exit processing.")) << p.stderr_text;
}

TEST(UserProxyProgram, ASecondSigtermDuringExitStartsNoSecondExit) {
    // Run only the handler against an exit under way.
    Proxy q;
    q.startHere({}, [] {
        QvUserProxy proxy;
        proxy.set_sigs();
        // Stands for an exit already under way, which is how the handler tells a first signal from
        // a later one. raise() returns only after the handler has, so reaching _exit(0) proves
        // that it didn't exit itself.
        proxy.exit_status = 1;
        raise(SIGTERM);
        _exit(0);
    });
    EXPECT_EQ(0, q.wait());
    EXPECT_TRUE(has(q.stderr_text, "Received SIGTERM ...")) << q.stderr_text;
    EXPECT_TRUE(has(q.stderr_text, "Exit processing was already started, no further action taken now.")) << q.stderr_text;
}

TEST(UserProxyProgram, IdentityFailuresSendNotReadyAndExitOne) {
    Credential* wrong_uid = credentialOf(u1());
    wrong_uid->uid(u2().uid);
    User root{"root", "/root", 0, 0};
    User nobody{"qvp_no_such_user", "/", 12345, 12345};
    struct Case {
        const char* what;
        // A row fills either cred or other. Sending releases the object, so a row can be sent only
        // once.
        Credential* cred;
        Element* other;
        uid_t run_as;
        std::string reason;
    };
    // The second row pairs a known name with another user's uid, so each half is valid alone and
    // only the comparison can refuse it. The last row sends a good credential but starts the
    // program as u2, so the refusal comes from who started it.
    const std::vector<Case> cases = {
        {"not a credential", nullptr, Element::allocate_int(5), 0,
         "qvuserproxy: 2539-870 Cannot read the user credentials from the Schedd.\n"},
        {"u1's name with u2's uid", wrong_uid, nullptr, 0, "2539-871 Cannot set the uid for the specified user on"},
        {"root", credentialOf(root), nullptr, 0, "The work is not done as root."},
        {"unknown user", credentialOf(nobody), nullptr, 0, "is not known on this host."},
        {"started by a user", credentialOf(u1()), nullptr, u2().uid, "The first stage runs only when started by root."},
    };
    const std::string victim = workDir("victim") + "/keep";
    writeAs(victim, "x", u1());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Proxy p;
        p.start({"-i", "-d"}, c.run_as);
        if (c.cred != nullptr)
            p.sendCredential(c.cred);
        else
            p.sendElement(c.other);
        int ready = -1;
        std::string reason;
        ASSERT_TRUE(p.readReady(ready, reason));
        EXPECT_EQ(0, ready);
        // Looks for a fragment, since some of the full texts go on with details that depend on the
        // host.
        EXPECT_TRUE(has(reason, c.reason)) << reason;
        EXPECT_EQ(1, p.wait());
        EXPECT_TRUE(fs::exists(victim)) << "nothing ran";
    }
}

TEST(UserProxyProgram, InjectedCredentialStepFailures) {
    struct Case {
        const char* step;
        std::string reason;
    };
    const Case cases[] = {
        {"setUserEuid", "qvuserproxy: 2539-871 Cannot set the uid for the specified user on "},
        {"setCredentials", "qvuserproxy: 2539-872 Cannot set the user credentials. setCredentials failed, errno = 1"},
        {"setGroups", "qvuserproxy: 2539-873 Cannot set the groups for the specified user on "},
        {"setProcessCredentials", "qvuserproxy: 2539-874 Cannot set the process credentials for the specified user on "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // The hook below captures nothing and reads this variable instead. The initialiser runs
        // only once, so the name is assigned anew in each round, before the fork copies it into
        // the child.
        static const char* failing = nullptr;
        failing = c.step;
        Proxy p;
        p.startHere({"-i", "-d"}, [] {
            // The hook returns the errno a step should fail with, or 0 to leave the step alone;
            // EPERM is 1, hence "errno = 1" in the reasons. It lives in the child's memory and
            // would be lost by an exec, so it reaches only steps of the first stage.
            Credential::identityFault = [](const char* step) { return std::string(step) == failing ? EPERM : 0; };
        });
        p.sendCredential(credentialOf(u1()));
        int ready = -1;
        std::string reason;
        ASSERT_TRUE(p.readReady(ready, reason));
        EXPECT_EQ(0, ready);
        EXPECT_TRUE(has(reason, c.reason)) << reason;
        EXPECT_TRUE(has(reason, std::string(c.step) + " failed, errno = 1 [Operation not permitted].")) << reason;
        EXPECT_EQ(1, p.wait());
    }
}

// A conversation through the identity step: the ready flag 1, then the lists.
void readyAsU1(Proxy& p, const std::string& op) {
    p.start({"-i", op});
    p.sendCredential(credentialOf(u1()));
    int ready = -1;
    std::string reason;
    // A failed ASSERT leaves only this helper. The calling case records the failure but carries on
    // with its next line.
    ASSERT_TRUE(p.readReady(ready, reason));
    ASSERT_EQ(1, ready) << reason;
}

TEST(UserProxyProgram, DeletionAndLocalCopy) {
    const std::string d = workDir("local");
    writeAs(d + "/s1", "one", u1());
    writeAs(d + "/s2", "two", u1());
    writeAs(d + "/sticky", "st", u1(), 01755);
    writeAs(d + "/del1", "x", u1());
    struct Case {
        const char* what;
        std::string op;
        std::vector<std::vector<std::string>> lists;
        int ack;
        std::string text;  // in the reason after ack 0
        int rc;
        std::function<void()> check;
    };
    // The rows share one directory but write to different destinations, so none depends on an
    // earlier one. A failed deletion ends with 16 and a failed copy with 10. Deletion goes on
    // after an error: "gone" fails first and del1 is still removed. Copying is all or nothing:
    // when the third pair fails, f1 and f2 must not appear although their sources were readable.
    const std::vector<Case> cases = {
        {"empty deletion", "-d", {{}}, 1, "", 0, [] {}},
        {"empty copy", "-rw", {{}, {}}, 1, "", 0, [] {}},
        {"deletion tries every name", "-d", {{d + "/gone", d + "/del1"}}, 0,
         "2539-865 The unlink of file " + d + "/gone failed, errno=2 [No such file or directory].\n", 16,
         [d] { EXPECT_FALSE(fs::exists(d + "/del1")); }},
        {"lists of different lengths", "-rw", {{d + "/s1", d + "/s2"}, {d + "/d1"}}, 0,
         "2539-864 The number of source files 2 does not match the number of destination files 1.\n", 10,
         [d] { EXPECT_FALSE(fs::exists(d + "/d1")); }},
        {"equal names copy nothing", "-rw", {{d + "/s1", d + "/s2"}, {d + "/s1", d + "/c2"}}, 1, "", 0,
         [d] {
             // Opening s1 as its own destination would truncate it, so the content proves that the
             // pair was skipped while the second pair was still copied.
             EXPECT_EQ("one", readFile(d + "/s1"));
             EXPECT_EQ("two", readFile(d + "/c2"));
         }},
        {"mode 01755 copied as 0755", "-rw", {{d + "/sticky"}, {d + "/c3"}}, 1, "", 0,
         [d] {
             struct stat st{};
             ASSERT_EQ(0, stat((d + "/c3").c_str(), &st));
             // Only the permission bits are carried over: 01755 & 0777 is 0755, so the sticky bit
             // is gone.
             EXPECT_EQ(0755u, st.st_mode & 07777);
             EXPECT_EQ(u1().uid, st.st_uid);
         }},
        {"third of four pairs fails", "-rw",
         {{d + "/s1", d + "/s2", d + "/missing", d + "/s1"}, {d + "/f1", d + "/f2", d + "/f3", d + "/f4"}}, 0,
         "is unable to open input file " + d + "/missing, errno = 2", 10,
         [d] {
             EXPECT_FALSE(fs::exists(d + "/f1"));
             EXPECT_FALSE(fs::exists(d + "/f2"));
             EXPECT_FALSE(fs::exists(d + "/f3"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Proxy p;
        readyAsU1(p, c.op);
        p.sendLists(c.lists);
        int ack = -2;
        std::string text;
        ASSERT_TRUE(p.readInt(ack, &text));
        EXPECT_EQ(c.ack, ack);
        EXPECT_TRUE(has(text, c.text)) << text;
        EXPECT_EQ(c.rc, p.wait());
        c.check();
        // Nothing temporary is left beside the destinations.
        for (const auto& e : fs::directory_iterator(d))
            EXPECT_EQ(std::string::npos, e.path().filename().string().find(std::to_string(p.pid) + "."));
    }
}

TEST(UserProxyProgram, SendingFilesToTheSchedd) {
    const std::string d = workDir("send");
    writeAs(d + "/a", "alpha\n", u1());
    // At 200000 bytes this is more than a Linux pipe holds by default (65536), so the program must
    // keep writing while the harness reads.
    writeAs(d + "/b", std::string(200000, 'b'), u1());
    // The file lies in u1's directory, so the path can be reached and only the open itself is
    // refused, with errno 13 (EACCES).
    writeAs(d + "/secret", "s", u2(), 0600);
    {
        Proxy p;
        readyAsU1(p, "-r");
        p.sendLists({{d + "/a", d + "/b"}});
        // Each file is a ready flag followed by its content, in list order; one final
        // acknowledgement comes after the last file.
        for (const std::string& want : {std::string("alpha\n"), std::string(200000, 'b')}) {
            int ready = -1;
            ASSERT_TRUE(p.readInt(ready));
            EXPECT_EQ(1, ready);
            std::string got;
            ASSERT_TRUE(p.receiveFile(got));
            EXPECT_EQ(want, got);
        }
        int ack = -2;
        ASSERT_TRUE(p.readInt(ack));
        EXPECT_EQ(1, ack);
        EXPECT_EQ(0, p.wait());
    }
    {
        // Read as u1: u2's file does not open.
        Proxy p;
        readyAsU1(p, "-r");
        p.sendLists({{d + "/secret", d + "/a"}});
        int ready = -1;
        ASSERT_TRUE(p.readInt(ready));
        // The flag 0 carries no text here. The next record is already the final acknowledgement,
        // which brings the reason, so the readable second file is not sent.
        EXPECT_EQ(0, ready);
        int ack = -2;
        std::string text;
        ASSERT_TRUE(p.readInt(ack, &text));
        EXPECT_EQ(0, ack);
        EXPECT_TRUE(has(text, "qvuserproxy: 2539-868 Cannot open the input file " + d + "/secret, errno = 13")) << text;
        EXPECT_EQ(12, p.wait());
    }
}

TEST(UserProxyProgram, ReceivingFilesFromTheSchedd) {
    const std::string d = workDir("recv");
    // The inner directory keeps isdir from being empty, and a file can't be renamed over a
    // directory, so the last step of that transfer must fail.
    fs::create_directories(d + "/isdir/full");
    const std::string closed = Users::the->scratch + "/closed";
    fs::create_directories(closed);
    // Root owns the directory and others may enter but not write, so u1 reaches it but can't
    // create a temporary file there.
    chmod(closed.c_str(), 0755);
    {
        Proxy p;
        readyAsU1(p, "-w");
        p.sendLists({{d + "/one", d + "/two"}});
        // In this direction each file has its own acknowledgement, and a final one follows: two
        // files give three in all.
        for (const std::string& content : {std::string("first\n"), std::string(100000, 'z')}) {
            int ready = -1;
            ASSERT_TRUE(p.readInt(ready));
            EXPECT_EQ(1, ready);
            ASSERT_TRUE(p.sendFile(content));
            int ack = -2;
            ASSERT_TRUE(p.readInt(ack));
            EXPECT_EQ(1, ack);
        }
        int ack = -2;
        ASSERT_TRUE(p.readInt(ack));
        EXPECT_EQ(1, ack);
        EXPECT_EQ(0, p.wait());
        EXPECT_EQ("first\n", readFile(d + "/one"));
        struct stat st{};
        ASSERT_EQ(0, stat((d + "/two").c_str(), &st));
        EXPECT_EQ(u1().uid, st.st_uid);
        EXPECT_EQ(100000, st.st_size);
    }
    struct Case {
        const char* what;
        std::string dest;
        int ready;
        int file_ack;
        std::string text;
    };
    // The two rows fail at different points. In the first no temporary file can be made, so the
    // flag is already 0. In the second the data is accepted, and only the rename to the
    // destination fails, so the flag is 1 and the acknowledgement 0.
    const Case cases[] = {
        {"no temporary file in a directory of root's", closed + "/x", 0, 0,
         "2539-866 Cannot open output file " + closed + "/"},
        {"the rename fails", d + "/isdir", 1, 0, "cannot rename "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Proxy p;
        readyAsU1(p, "-w");
        p.sendLists({{c.dest, d + "/never"}});
        int ready = -1;
        ASSERT_TRUE(p.readInt(ready));
        EXPECT_EQ(c.ready, ready);
        // After a flag of 0 the program goes straight to the acknowledgement and reads no content.
        if (ready == 1) {
            ASSERT_TRUE(p.sendFile("data"));
        }
        int ack = -2;
        std::string text;
        ASSERT_TRUE(p.readInt(ack, &text));
        EXPECT_EQ(c.file_ack, ack);
        EXPECT_TRUE(has(text, c.text)) << text;
        // The transfer stops: the final acknowledgement follows at once.
        ASSERT_TRUE(p.readInt(ack, &text));
        EXPECT_EQ(0, ack);
        EXPECT_EQ(14, p.wait());
        EXPECT_FALSE(fs::exists(d + "/never"));
        EXPECT_TRUE(fs::is_directory(d + "/isdir/full"));
    }
    {
        // A file over the limit is the file's own failure: per-file 1, final -1.
        Proxy p;
        readyAsU1(p, "-w");
        p.sendLists({{d + "/huge"}});
        int ready = -1;
        ASSERT_TRUE(p.readInt(ready));
        ASSERT_EQ(1, ready);
        // Plays the start of a file transfer by hand, since NetFile would need a real file of that
        // size. The announced size alone, one byte over the limit, makes the program refuse, so no
        // content follows.
        p.to->encode();
        int64_t size = NetFile::DefaultLimit + 1;
        ASSERT_TRUE(p.to->route(size));
        ASSERT_TRUE(p.to->endofrecord(TRUE));
        int ack = -2;
        ASSERT_TRUE(p.readInt(ack));
        EXPECT_EQ(1, ack);
        ASSERT_TRUE(p.readInt(ack));
        EXPECT_EQ(-1, ack);
        EXPECT_EQ(14, p.wait());
        EXPECT_FALSE(fs::exists(d + "/huge"));
    }
}

TEST(UserProxyProgram, APlantedLinkAtTheNextNameIsNotFollowed) {
    const std::string d = workDir("planted");
    const std::string victim = Users::the->scratch + "/victim";
    std::ofstream(victim) << "untouched";
    Proxy p;
    // Starting at -f skips the identity stage and its exec, so the replaced hook stays in force in
    // this process. It also keeps the test's own identity, so the victim is not protected by its
    // permissions.
    p.startHere({"-f", "-w"}, [] {
        static int n = 0;
        QvUserProxy::uniqueSuffix = [] { return std::string(n++ == 0 ? "AAAAAA" : "BBBBBB"); };
    });
    int ready = -1;
    std::string reason;
    ASSERT_TRUE(p.readReady(ready, reason));
    ASSERT_EQ(1, ready);
    // The log took AAAAAA in /tmp; beside the destination the next name is BBBBBB.
    fs::create_symlink(victim, d + "/" + std::to_string(p.pid) + ".BBBBBB");
    p.sendLists({{d + "/dest"}});
    ASSERT_TRUE(p.readInt(ready));
    EXPECT_EQ(0, ready) << "every later name is the same one here, so no temporary file can be made";
    int ack = -2;
    std::string text;
    ASSERT_TRUE(p.readInt(ack, &text));
    EXPECT_EQ(0, ack);
    // Built before wait(), which resets p.pid to -1.
    const std::string planted = d + "/" + std::to_string(p.pid) + ".BBBBBB";
    EXPECT_EQ(14, p.wait());
    EXPECT_EQ("untouched", readFile(victim));
    EXPECT_TRUE(fs::is_symlink(planted));
}

TEST(UserProxyProgram, APlantedLinkIsPassedOverForAnotherName) {
    const std::string d = workDir("planted2");
    const std::string victim = Users::the->scratch + "/victim2";
    std::ofstream(victim) << "untouched";
    Proxy p;
    p.startHere({"-f", "-w"}, [] {
        static int n = 0;
        QvUserProxy::uniqueSuffix = [] {
            const char* names[] = {"LLLLLL", "AAAAAA", "CCCCCC"};
            // The first call gives LLLLLL, which the log takes, the second AAAAAA, where the link
            // waits, and all later calls CCCCCC. The index stops at 2, so further attempts can't
            // run past the array.
            return std::string(names[n < 2 ? n++ : 2]);
        };
    });
    int ready = -1;
    std::string reason;
    ASSERT_TRUE(p.readReady(ready, reason));
    ASSERT_EQ(1, ready);
    const std::string planted = d + "/" + std::to_string(p.pid) + ".AAAAAA";
    fs::create_symlink(victim, planted);
    p.sendLists({{d + "/dest"}});
    ASSERT_TRUE(p.readInt(ready));
    ASSERT_EQ(1, ready);
    ASSERT_TRUE(p.sendFile("payload"));
    int ack = -2;
    ASSERT_TRUE(p.readInt(ack));
    EXPECT_EQ(1, ack);
    ASSERT_TRUE(p.readInt(ack));
    EXPECT_EQ(1, ack);
    EXPECT_EQ(0, p.wait());
    // Three results together show the retry: the link's target is unchanged, the data reached the
    // destination, and the link itself was neither replaced nor removed.
    EXPECT_EQ("untouched", readFile(victim));
    EXPECT_EQ("payload", readFile(d + "/dest"));
    EXPECT_TRUE(fs::is_symlink(planted));
}

TEST(UserProxyProgram, WithNoLogTheStageWritesThroughThePipe) {
    Proxy p;
    p.startHere({"-f", "-d"}, [] {
        // Fails both opens, the log's and the one of /dev/null, so standard error is never
        // redirected and stays on the harness's pipe. EACCES is 13, the number in the expected
        // text.
        QvUserProxy::openLog = [](const char*, int, mode_t) {
            errno = EACCES;
            return -1;
        };
    });
    int ready = -1;
    std::string reason;
    ASSERT_TRUE(p.readReady(ready, reason));
    ASSERT_EQ(1, ready);
    p.sendLists({{}});
    int ack = -2;
    ASSERT_TRUE(p.readInt(ack));
    EXPECT_EQ(1, ack);
    EXPECT_EQ(0, p.wait());
    EXPECT_TRUE(has(p.stderr_text, "Unable to open log file \" /tmp/qv_proxy_log.")) << p.stderr_text;
    EXPECT_TRUE(has(p.stderr_text, "Unable to open \" /dev/null \" to re-direct stderr. errno=13")) << p.stderr_text;
    EXPECT_TRUE(has(p.stderr_text, "Writing ready flag to Schedd.")) << p.stderr_text;
}

TEST(UserProxyProgram, ExitCodes) {
    {
        // The ready flag cannot be written: its reader is gone.
        Proxy p;
        // open() takes the lowest free descriptor, which is 1 after the close as 0 is in use.
        // Standard output is then read-only, and writing the flag fails.
        p.startHere({"-f", "-d"}, [] { close(1); open("/dev/null", O_RDONLY); });
        EXPECT_EQ(4, p.wait());
    }
    {
        // The lists cannot be read.
        Proxy p;
        readyAsU1(p, "-d");
        // The ready flag has been read, so the program is at the lists and meets the end of its
        // input there.
        p.closeInput();
        EXPECT_EQ(8, p.wait());
    }
    {
        // The reparse is not served: its failure is the exit code's low eight bits.
        Proxy p;
        readyAsU1(p, "-p /x 1 host 1 exe 100");
        // The schedd's end goes, so the proxy need not wait out its time-out.
        p.closeInput();
        // An exit status keeps only the low eight bits, so a negative result wraps: -2, for
        // example, becomes 256 - 2 = 254.
        EXPECT_EQ(254, p.wait());
    }
}

}  // namespace
