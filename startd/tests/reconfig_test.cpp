// SIGHUP in process: the reread re-arms the timers at once, keeps Polls,
// and does nothing but reset the network count while shutting down.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <string>

#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/HostResolver.h"
#include "startd/Startd.h"
#include "thread/tests/LogCapture.h"

namespace {

// Drives Startd::handleSighup directly and judges each reread by the timer interval, the counters,
// the captured log and, in one test, the mail sent. ConfigFiles supplies the files, and rewriting
// them between two signals is how a test changes the configuration. The local host name and the
// installed QvConfigReader are process-wide: the tests that need them set both before building a
// Startd and clear them once it is gone. The host name must match the node23 stanza here.
const std::string adminText = "node23: type = machine\n  machine_group = frame1\nframe1: type = machine_group\n";

// The text ends in a newline, so a caller can append further keyword lines to it.
std::string configText(int polling, int polls) {
    return "ADMIN_FILE = Quarv_admin\nSTARTER = /bin/true\nRELEASEDIR = /tmp\nPOLLING_FREQUENCY = " +
           std::to_string(polling) + "\nPOLLS_PER_UPDATE = " + std::to_string(polls) + "\n";
}

TEST(StartdReconfig, RearmsAtOnceAndKeepsPolls) {
    ConfigFiles files;
    files.admin(adminText);
    files.config(configText(60, 4));
    HostResolver::setLocalName("node23");
    QvConfigReader::install();
    {
        // The inner scope destroys the Startd while the configuration reader and the local name
        // are still in place.
        Startd s(1);
        s.verification_needed = false;
        LogCapture log(D_ALWAYS | 0x100000 | 0x80000000000ULL);
        s.handleSighup();
        // The file gives seconds and the timer holds milliseconds: 60 becomes 60000.
        EXPECT_EQ(s.context_timer.get_interval(), 60000);
        EXPECT_EQ(s.PollsPerUpdate.load(), 4);
        EXPECT_EQ(s.Starters.prestartersEvent().getCode(), StarterTable::POST_RECONFIG);
        // The forced update's tick runs at once, on the timer's thread.
        for (int i = 0; i < 500 && s.reports_made.load() < 1; ++i) usleep(10000);
        // The wait is bounded at 500 times 10 ms, five seconds; the equality then also catches a
        // second tick that came too early.
        EXPECT_EQ(s.reports_made.load(), 1);
        files.config(configText(20, 2));
        // A value other than -1, so that the check below proves the reset was made by this signal.
        s.number_of_networks = 3;
        s.handleSighup();
        EXPECT_EQ(s.context_timer.get_interval(), 20000);
        EXPECT_EQ(s.PollsPerUpdate.load(), 2);
        EXPECT_EQ(s.number_of_networks, -1);
        for (int i = 0; i < 500 && s.reports_made.load() < 2; ++i) usleep(10000);
        EXPECT_EQ(s.reports_made.load(), 2);
        std::string text = log.take();
        EXPECT_NE(text.find("Rereading configuration files.\n"), std::string::npos);
        // Only the second reading can log 20, since the first file said 60.
        EXPECT_NE(text.find("Configuration keyword: POLLING_FREQENCY = 20 seconds\n"), std::string::npos) << text;
        EXPECT_NE(text.find("NVX: virtual void Startd::handleSighup(): set number_of_networks = -1 at reconfig\n"),
                  std::string::npos)
            << text;
        // Ticks run on the timer's thread, so the timers are stopped while s still exists.
        s.cancelAllTimers();
    }
    QvConfigReader::reset();
    HostResolver::setLocalName(nullptr);
}

TEST(StartdReconfig, UnusablePrologDrainsAndMails) {
    ConfigFiles files;
    files.admin(adminText);
    files.config(configText(60, 1) + "QUARV_ADMIN = alice, bob\n");
    std::string drop = files.path("mail");
    files.admin(adminText);
    {
        // The unnamed stream closes at the end of the statement. The script is then complete and
        // no longer open for writing, which Linux would refuse to execute.
        std::ofstream(files.path("maildrop")) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << drop
                                               << ".args\ncat > " << drop << ".body\n";
    }
    chmod(files.path("maildrop").c_str(), 0755);
    setenv("QV_MAIL_PROGRAM", files.path("maildrop").c_str(), 1);
    HostResolver::setLocalName("node23");
    QvConfigReader::install();
    {
        Startd s(1);
        s.verification_needed = false;
        s.handleSighup();  // the first reading
        files.config(configText(60, 1) + "QUARV_ADMIN = alice, bob\nJOB_PROLOG = /nonexistent/prolog\n");
        // Opened after the first reading, so the text holds only what the reread with the bad
        // prolog logs.
        LogCapture log(D_ALWAYS | 0x100000);
        s.handleSighup();
        std::string text = log.take();
        EXPECT_NE(text.find("Access error for prolog program, /nonexistent/prolog. errno = 2: No such file or "
                            "directory, draining node.\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Reporting job_prolog access error to administrators.\n"), std::string::npos);
        s.cancelAllTimers();
        // The drain thread has ended once the object is gone; check before.
        for (int i = 0; i < 500 && !(s.Starters.getGlobalStateInfo() & StarterTable::DRAINED); ++i) usleep(10000);
        EXPECT_NE(s.Starters.getGlobalStateInfo() & StarterTable::DRAINED, 0u);
        // Draining is not a shutdown: the daemon keeps running and can be resumed, as the mail
        // explains.
        EXPECT_EQ(s.shutting_down.load(), 0);
    }
    unsetenv("QV_MAIL_PROGRAM");
    // Nothing waits for these files, so the mailer must have finished by the time the Startd is
    // gone.
    std::ifstream a(drop + ".args"), b(drop + ".body");
    std::stringstream args, body;
    args << a.rdbuf();
    body << b.rdbuf();
    // One argument per line: "alice, bob" has become two arguments without the comma, placed after
    // the "--" that ends the options.
    EXPECT_EQ(args.str(), "-s\nQuarvel Reconfig Problem\n--\nalice\nbob\n");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(body.str().rfind("Error accessing job_prolog file: \"/nonexistent/prolog\" on \"node23\"\n"
                               "The Quarv_startd daemon on \"node23\" is being drained.\n\n",
                               0),
              0u)
        << body.str();
    EXPECT_NE(body.str().find("\texec:  qvrctl -h <host> resume.\n"), std::string::npos);
    // Static and still answered after the Startd is gone: the names come from the installed
    // reader, and the list is empty once that is reset.
    EXPECT_EQ(Startd::adminRecipients(), "alice bob ");
    QvConfigReader::reset();
    EXPECT_EQ(Startd::adminRecipients(), "");
    HostResolver::setLocalName(nullptr);
}

// Needs no files, reader or host name, because the handler must return before it reads any
// configuration.
TEST(StartdReconfig, DuringShutdownOnlyResetsTheNetworkCount) {
    Startd s(1);
    s.shutting_down = 1;
    s.number_of_networks = 2;
    s.Polls = 1;
    LogCapture log(D_ALWAYS | 0x100000);
    s.handleSighup();
    EXPECT_EQ(s.number_of_networks, -1);
    EXPECT_EQ(s.Polls.load(), 1);
    // The timer was never armed; a reread would have given it the polling interval.
    EXPECT_EQ(s.context_timer.get_interval(), 0);
    std::string text = log.take();
    EXPECT_NE(text.find("SIGHUP occurred.\n"), std::string::npos);
    EXPECT_EQ(text.find("Rereading"), std::string::npos);
}

}  // namespace
