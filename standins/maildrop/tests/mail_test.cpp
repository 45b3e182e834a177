// Local mail through the mail drop: what lands in the drop directory, and
// what the mailer refuses or reports.
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fwork/LocalMailer.h"
#include "thread/tests/LogCapture.h"

namespace fs = std::filesystem;

namespace {

class MailTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/maildrop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("QV_MAILDROP_DIR", dir.c_str(), 1);
        setenv("QV_MAIL_PROGRAM", QV_MAILDROP_PROGRAM, 1);
        LocalMailer::setDeliveryProgram(nullptr);
    }
    void TearDown() override {
        LocalMailer::setDeliveryProgram(nullptr);
        unsetenv("QV_MAIL_PROGRAM");
        unsetenv("QV_MAILDROP_DIR");
        fs::remove_all(dir);
    }

    std::vector<std::string> dropped() {
        std::vector<std::string> mails;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            mails.push_back(text.str());
        }
        return mails;
    }

    std::string dir;
};

TEST_F(MailTest, TwoRecipientsLandInTheDropWithSubjectAndBody) {
    LocalMailer m;
    m.initialize("alice bob ", "node1.example", "Job step done\n");
    m.append_line("%s", "\nQuarvel Job Step: node1.1.0\n");
    m.append_line("%25s %3d %02d:%02d:%02d\n", "Real Time:", 1, 1, 1, 1);
    EXPECT_EQ(m.send(), 1);
    EXPECT_EQ(m.sent, 1);
    EXPECT_EQ(dropped(), std::vector<std::string>{"To: alice@node1.example bob@node1.example\n"
                                                  "Subject: Job step done\n\n"
                                                  "\nQuarvel Job Step: node1.1.0\n"
                                                  "               Real Time:   1 01:01:01\n"});
}

TEST_F(MailTest, EveryMailIsItsOwnFile) {
    for (const char* subject : {"first", "second", "third"}) {
        LocalMailer m;
        m.initialize("root ", "", subject);
        m.append_line("%s\n\n", subject);
        ASSERT_EQ(m.send(), 1);
    }
    std::vector<std::string> mails = dropped();
    ASSERT_EQ(mails.size(), 3u);
    std::sort(mails.begin(), mails.end());
    EXPECT_EQ(mails[0], "To: root\nSubject: first\n\nfirst\n\n");
}

TEST_F(MailTest, HeaderRules) {
    struct Case {
        const char* name;
        const char* recipients;
        const char* host;
        const char* subject;
        std::vector<std::string> addresses;
        std::string subject_out;
    };
    const Case cases[] = {
        {"no host keeps names as they are", "root quarv ", "", "s", {"root", "quarv"}, "s"},
        {"host forms the addresses", "ann ", "h1", "s", {"ann@h1"}, "s"},
        {"a full address keeps its own host", "ann@other ", "h1", "s", {"ann@other"}, "s"},
        {"options are refused", "-oQ/tmp/x ann --help ", "", "s", {"ann"}, "s"},
        {"CR and LF leave the header fields", "ann\r\nBcc: eve ", "", "Hi\r\nBcc: eve\n", {"annBcc:", "eve"},
         "HiBcc: eve"},
        {"extra blanks are only separators", "  ann   bob  ", "", "s", {"ann", "bob"}, "s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalMailer m;
        m.initialize(c.recipients, c.host, c.subject);
        EXPECT_EQ(m.addresses(), c.addresses);
        EXPECT_EQ(m.subject(), c.subject_out);
    }
}

TEST_F(MailTest, SubjectThatLooksLikeAnOptionIsStillTheSubject) {
    LocalMailer m;
    m.initialize("ann ", "", "-d /etc");
    m.append_line("x");
    ASSERT_EQ(m.send(), 1);
    EXPECT_EQ(dropped(), std::vector<std::string>{"To: ann\nSubject: -d /etc\n\nx"});
}

TEST_F(MailTest, FailuresAreReportedAndNothingIsDropped) {
    struct Case {
        const char* name;
        const char* program;
        const char* recipients;
    };
    const Case cases[] = {
        {"no recipient left", nullptr, "-x "},
        {"empty recipient list", nullptr, ""},
        {"program missing", "/nonexistent/qvmaildrop", "ann "},
        {"program fails", "/bin/false", "ann "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalMailer::setDeliveryProgram(c.program);
        LocalMailer m;
        m.initialize(c.recipients, "", "s");
        m.append_line("body");
        EXPECT_EQ(m.send(), 0);
        EXPECT_EQ(m.sent, 0);
    }
    EXPECT_TRUE(dropped().empty());
}

TEST_F(MailTest, ADropDirectoryThatIsMissingFailsTheSend) {
    setenv("QV_MAILDROP_DIR", (dir + "/missing").c_str(), 1);
    LocalMailer m;
    m.initialize("ann ", "", "s");
    EXPECT_EQ(m.send(), 0);
}

TEST_F(MailTest, TheSiteProgramWinsOverTheEnvironment) {
    LocalMailer::setDeliveryProgram("/bin/false");
    EXPECT_EQ(LocalMailer::deliveryProgram(), "/bin/false");
    LocalMailer::setDeliveryProgram(nullptr);
    EXPECT_EQ(LocalMailer::deliveryProgram(), QV_MAILDROP_PROGRAM);
    unsetenv("QV_MAIL_PROGRAM");
    EXPECT_EQ(LocalMailer::deliveryProgram(), LocalMailer::DefaultProgram);
}

}  // namespace

TEST_F(MailTest, ADeliveryThatNeverEndsIsKilledAtTheTimeout) {
    char tmpl[] = "/tmp/maildrop-prog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string progDir = tmpl;
    const std::string prog = progDir + "/hang.sh";
    {
        std::ofstream p(prog);
        p << "#!/bin/sh\nexec sleep 600\n";
    }
    fs::permissions(prog, fs::perms::owner_all);
    LocalMailer::setDeliveryProgram(prog.c_str());
    LocalMailer::setDeliveryTimeout(1);
    LocalMailer m;
    m.initialize("root ", "", "stuck");
    // A body larger than a socket buffer: the write must not block either.
    m.append_line("%s", std::string(1 << 20, 'x').c_str());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.send(), 0);
    EXPECT_EQ(m.sent, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    LocalMailer::setDeliveryTimeout(0);
    EXPECT_EQ(LocalMailer::deliveryTimeout(), LocalMailer::DefaultTimeout);
    EXPECT_TRUE(dropped().empty());
    fs::remove_all(progDir);
}

// A daemon that has dropped to another user cannot run a program from a
// directory only root may enter; the log names the program and the user.
TEST_F(MailTest, AProgramTheUserCannotReachIsNamedInTheLog) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    char tmpl[] = "/tmp/maildrop-closed-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string closed = tmpl;
    fs::permissions(closed, fs::perms::owner_all);
    const std::string prog = closed + "/qvmaildrop";
    fs::copy_file(QV_MAILDROP_PROGRAM, prog);
    LocalMailer::setDeliveryProgram(prog.c_str());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
        LogCapture cap(D_ALWAYS);
        LocalMailer m;
        m.initialize("ann ", "", "s");
        const int sent = m.send();
        const std::string log = cap.text();
        const bool named = log.find("The mail program " + prog + " cannot be run by uid 65534: Permission denied;") !=
                           std::string::npos;
        _exit(sent == 0 && named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    fs::remove_all(closed);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run as uid 65534 here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(dropped().empty());
}
