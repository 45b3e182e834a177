// The log, saved-log and accounting switches (in process, the peers playing
// the daemons), the on/off control's four attempts, and the saved-log
// error report with the real master: one mail per configuration.
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "MasterNode.h"
#include "SendNode.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/PeerConnection.h"

namespace {

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The one integer element of an on/off control; -1 when it is not one.
int onOffValue(const Received& r) {
    int v = -1;
    BodyReader b = r.reader();
    bool ok = b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        int x = -1;
        const bool is_int = e->to_int(x);
        Element::discard(e);
        if (is_int) v = x;
        return is_int != 0;
    });
    return ok && b.atEnd() ? v : -1;
}

const char* const Off = "Logs being turned off\n\n--------------------\n\n";
const char* const Resumed = "++++++++++++++++++++\n\nResuming logs\n";

TEST(MasterSwitches, LogSwitchOnAStartdOnlyNode) {
    SendNode n(151);
    n.setRecords({Master::STARTD, Master::KBDD});
    Peer& startd = n.peers[Master::STARTD];
    n.queued();

    // Off: one 111 with 0, to the startd; the master's log ends with the
    // separator and says nothing more.
    EXPECT_EQ(n.master.enableLogs(0), 1);
    const std::string off = n.log.text();
    EXPECT_TRUE(endsWith(off, Off)) << off;
    EXPECT_EQ(n.queued(), (std::vector<std::pair<int, std::string>>{{111, "startd"}}));
    ASSERT_TRUE(startd.waitForCount(1, 111));
    EXPECT_EQ(onOffValue(startd.received().back()), 0);
    EXPECT_EQ(n.log.text(), "");

    // On again while it is off: 0 (it was off), and the resumption line.
    EXPECT_EQ(n.master.enableLogs(1), 0);
    EXPECT_TRUE(has(n.log.text(), Resumed)) << n.log.text();
    ASSERT_TRUE(startd.waitForCount(2, 111));
    EXPECT_EQ(onOffValue(startd.received().back()), 1);

    // On while it is on: 111 with 1, nothing written here, 1.
    n.queued();
    EXPECT_EQ(n.master.enableLogs(1), 1);
    const std::string on = n.log.text();
    EXPECT_FALSE(has(on, "Logs being turned off") || has(on, "Resuming logs")) << on;
    EXPECT_EQ(n.queued(), (std::vector<std::pair<int, std::string>>{{111, "startd"}}));
    ASSERT_TRUE(startd.waitForCount(3, 111));
    EXPECT_EQ(onOffValue(startd.received().back()), 1);
    EXPECT_EQ(startd.received().size(), 3u);

    // Without a default printer: 1, and the daemons are still told.
    Printer* kept = Printer::acquireDefPrinter();
    Printer::setDefPrinter(nullptr);
    const int rc = n.master.enableLogs(0);
    Printer::setDefPrinter(kept);
    kept->rel_ref(nullptr);
    EXPECT_EQ(rc, 1);
    ASSERT_TRUE(startd.waitForCount(4, 111));
    EXPECT_EQ(onOffValue(startd.received().back()), 0);
}

// Which daemons each switch reaches, in which order.
TEST(MasterSwitches, Receivers) {
    SendNode n(152);
    using Sends = std::vector<std::pair<int, std::string>>;
    const std::set<int> all = {Master::CM,     Master::SCHEDD, Master::STARTD,   Master::KBDD,
                               Master::REGMGR, Master::RESD,   Master::QRYHELPER};
    const Sends four = {{0, "startd"}, {0, "schedd"}, {0, "central manager"}, {0, "region manager"}};
    auto with = [](Sends s, int cmd) {
        for (auto& e : s) e.first = cmd;
        return s;
    };
    QvCluster* kept_cluster = QvConfig::this_cluster;
    QvCluster cluster;
    QvConfig::this_cluster = &cluster;
    struct Row {
        const char* what;
        std::set<int> records;
        std::function<void(Master&)> act;
        Sends sends;
        int value;
    } rows[] = {
        {"logs on a full node", all, [](Master& m) { m.enableLogs(1); }, with(four, 111), 1},
        {"saved logs off", all, [](Master& m) { m.enableSavelogs(0); }, with(four, 112), 0},
        {"saved logs on", all, [](Master& m) { m.enableSavelogs(1); }, with(four, 112), 1},
        {"accounting off", all, [](Master& m) { m.enableAccounting(0); }, {{113, "schedd"}}, 0},
        {"reservation accounting on", all, [](Master& m) { m.enableReservationAccounting(1); }, {{145, "schedd"}}, 1},
        {"accounting without a schedd", {Master::STARTD, Master::CM}, [](Master& m) { m.enableAccounting(1); }, {}, 0},
        {"reservation accounting without a schedd", {Master::STARTD}, [](Master& m) { m.enableReservationAccounting(0); },
         {}, 0},
        {"saved logs without the four", {Master::RESD, Master::KBDD}, [](Master& m) { m.enableSavelogs(1); }, {}, 0},
    };
    const std::map<std::string, int> slotOf = {{"central manager", Master::CM},
                                               {"schedd", Master::SCHEDD},
                                               {"startd", Master::STARTD},
                                               {"region manager", Master::REGMGR}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        n.setRecords(r.records);
        std::map<int, size_t> before;
        for (int s : SendNode::Slots) before[s] = n.peers[s].received().size();
        n.queued();
        r.act(n.master);
        EXPECT_EQ(n.queued(), r.sends);
        for (const auto& [cmd, daemon] : r.sends) {
            Peer& p = n.peers[slotOf.at(daemon)];
            ASSERT_TRUE(p.waitForCount(before[slotOf.at(daemon)] + 1));
            const Received got = p.received().back();
            EXPECT_EQ(got.command, cmd);
            EXPECT_EQ(onOffValue(got), r.value);
            EXPECT_EQ(got.route >> 28, unsigned(QV_XactMaster));
        }
    }
    // The saved-log switch of the cluster follows the last call.
    EXPECT_EQ(cluster.saveLogs(), 1);
    n.master.enableSavelogs(0);
    EXPECT_EQ(cluster.saveLogs(), 0);
    EXPECT_TRUE(has(n.log.text(), "Request received to disable save logs\n"));
    QvConfig::this_cluster = kept_cluster;
}

// The on/off control is tried four times in all, then given up.
TEST(MasterSwitches, OnOffControlTriedFourTimes) {
    SendNode n(153, false);
    n.setRecords({Master::STARTD});
    n.master.enableLogs(1);
    ASSERT_TRUE(MasterNode::waitUntil([&] {
        return std::regex_search(n.log.text(), std::regex(R"(Transaction 111 through .* failed \(attempt 4\); it is dropped)"));
    })) << n.log.text();
    const std::string text = n.log.text();
    EXPECT_EQ(count(text, "Transaction 111 through"), 4u) << text;
    EXPECT_EQ(count(text, "it will be retried"), 3u) << text;
}

struct MailNode {
    MasterNode node{154};
    const std::string peer_address = "127.0.0.155";
    MailNode() {
        node.hosts_extra = peer_address + " peerhost\n";
        node.keywords["MASTER_DEBUG"] = "0x20000100000";  // D_COMMAND | D_DAEMON
        node.writeConfiguration();
        setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
        node.start({"-f"});
    }
    ~MailNode() { StreamSecurity::reset(); }
    bool send121(bool from_node = false) {
        auto c = PeerConnection::tcp(node.name.c_str(), node.port("MASTER_STREAM_PORT"),
                                     from_node ? node.address.c_str() : peer_address.c_str(), 0);
        return c && c->send(Outgoing(121).from(QV_XactSchedd).to(QV_XactMaster));
    }
    size_t saveLogMails() const {
        size_t k = 0;
        for (const std::string& m : node.mails()) k += has(m, "2512-434");
        return k;
    }
};

TEST(MasterSwitches, SavedLogErrorMailedOncePerConfiguration) {
    MailNode n;
    ASSERT_TRUE(MasterNode::waitUntil([&] { return !n.node.startedPids("Quarv_startd").empty(); })) << n.node.log();

    // A user on the node is refused before dispatch: no trace, no mail.
    ASSERT_EQ(StreamSecurity::setupUser((n.node.root + "/comm/qv_credential_service").c_str()), 0);
    ASSERT_TRUE(n.send121(true));
    EXPECT_TRUE(MasterNode::waitUntil(
        [&] { return has(n.node.log(), "command 121 is for daemons only and user root sent it"); }))
        << n.node.log();
    StreamSecurity::reset();

    ASSERT_EQ(StreamSecurity::setupDaemon((n.node.root + "/etc/secret").c_str()), 0);
    ASSERT_TRUE(n.send121());
    ASSERT_TRUE(MasterNode::waitUntil([&] { return n.saveLogMails() == 1; })) << n.node.log();
    const std::string mail = n.node.mails().back();
    EXPECT_TRUE(has(mail, "Quarvel Problem")) << mail;
    EXPECT_TRUE(has(mail, "Quarv_master: 2512-434 There is an error attempting to write to the SAVELOG directory. "
                          "Saving log files is disabled.\n"))
        << mail;
    EXPECT_EQ(count(n.node.log(), "@@@ DisableSavelog"), 1u) << n.node.log();
    EXPECT_TRUE(has(n.node.log(), "There is an error attempting to write to the SAVELOG directory\n"));
    EXPECT_TRUE(has(n.node.log(), "Saving log files is disabled\n"));

    // The second report of the same configuration: handled, not mailed.
    ASSERT_TRUE(n.send121());
    ASSERT_TRUE(MasterNode::waitUntil([&] { return count(n.node.log(), "@@@ DisableSavelog") == 2; }))
        << n.node.log();
    EXPECT_EQ(n.saveLogMails(), 1u);

    // After a reconfiguration (its end: the daemons got SIGHUP) the next
    // report is mailed again.
    const size_t signals = n.node.events("Quarv_startd", "signal").size();
    kill(n.node.masterPid(), SIGHUP);
    ASSERT_TRUE(MasterNode::waitUntil([&] { return n.node.events("Quarv_startd", "signal").size() > signals; }))
        << n.node.log();
    ASSERT_TRUE(n.send121());
    ASSERT_TRUE(MasterNode::waitUntil([&] { return n.saveLogMails() == 2; })) << n.node.log();
}

// The administrators' mail, in process over a configuration read from
// files: the message, then (with a line count) that many last lines of the
// master's log, read here; nothing is left beside the log.
TEST(MasterMail, LastLinesOfTheLog) {
    MasterNode files(156);
    files.keywords["QUARV_ADMIN"] = "root alice";
    files.writeConfiguration();
    setenv("QV_MASTER_CFG", (files.root + "/etc/Quarv.cfg").c_str(), 1);
    setenv("QV_HOSTS_FILE", (files.root + "/etc/hosts").c_str(), 1);
    setenv("QV_MAILDROP_DIR", (files.root + "/mail").c_str(), 1);
    setenv("QV_MAIL_PROGRAM", files.maildrop.c_str(), 1);
    QvConfig cfg;
    ASSERT_EQ(QvConfigReader::readFiles(cfg), 1);
    Master m(1);
    const std::string log = files.root + "/log/MasterLog";
    {
        std::ofstream out(log);
        for (int i = 1; i <= 10; ++i) out << "line " << i << "\n";
    }
    struct Row {
        const char* what;
        std::string log;
        int lines;
        std::vector<std::string> in;
        std::vector<std::string> out;
    } rows[] = {
        {"no lines", log, 0, {"To: root alice", "Quarvel Problem", "the message\n\n"}, {"logfile"}},
        {"three lines", log, 3,
         {"the message\n\n***** The last 3 lines of the \"" + log + "\" logfile follow: *****\n\nline 8\nline 9\nline 10\n"
          "\n ***** End of the last 3 lines of the \"" + log + "\"  *****\n\n"},
         {"line 7\n"}},
        {"more lines than the log has", log, 50, {"follow: *****\n\nline 1\nline 2\n", "line 10\n\n ***** End"}, {}},
        {"no log", log + ".gone", 3, {"Can't open " + log + ".gone\n"}, {"line "}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<std::string> before = files.mails();
        m.MasterLog = r.log.c_str();
        m.mail_to_admin("Quarvel Problem\n", "the message", r.lines);
        const std::vector<std::string> after = files.mails();
        ASSERT_EQ(after.size(), before.size() + 1);
        // The mail drop's file names do not follow the order of sending:
        // the new mail is the one that was not there before.
        std::string mail;
        for (const std::string& one : after)
            if (std::count(before.begin(), before.end(), one) == 0) mail = one;
        for (const std::string& t : r.in) EXPECT_TRUE(has(mail, t)) << t << "\n---\n" << mail;
        for (const std::string& t : r.out) EXPECT_FALSE(has(mail, t)) << t << "\n---\n" << mail;
        EXPECT_FALSE(std::filesystem::exists(r.log + ".temp1"));
    }
    // Without administrators nothing is sent.
    files.keywords["QUARV_ADMIN"] = "";
    files.writeConfiguration();
    ASSERT_EQ(QvConfigReader::readFiles(cfg), 1);
    const size_t before = files.mails().size();
    m.mail_to_admin("Quarvel Problem\n", "the message", 3);
    EXPECT_EQ(files.mails().size(), before);
}

}  // namespace
