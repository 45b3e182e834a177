// The master's sends to its node's daemons, over nodes of different daemon
// sets: which daemons each operation reaches and in which order, the class
// operations' empty first class, what "-n" suppresses and what it still
// sends, the payloads, and what happens after a failed send.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "MasterNode.h"
#include "SendNode.h"
#include "api/common/CtlParms.h"
#include "sdo/Element.h"
#include "thread/QvLockDumper.h"
#include "sdo/stream/QvStream.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/PeerConnection.h"

namespace {

// The object comes back holding one reference under the tag "test". The caller owns it and gives
// it up with rel_ref("test") once no send needs the object any more. The type 7 is the value that
// Payloads expects to find again after the trip over the wire.
CtlParms* classParms(std::vector<std::string> classes) {
    auto* p = new CtlParms;
    p->get_ref("test");
    p->type = 7;
    for (const std::string& c : classes) p->arguments.insert(string(c.c_str()));
    return p;
}

// The routed parameters in a received body, or null.
CtlParms* decodeParms(const Received& r) {
    // The callback's result tells read() whether the body decoded. An element that decodes but is
    // not a CtlParms is discarded here, so nothing leaks, and the caller gets null. On success the
    // new object belongs to the caller, who ends it with Element::discard.
    CtlParms* out = nullptr;
    BodyReader b = r.reader();
    b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        out = dynamic_cast<CtlParms*>(e);
        if (out == nullptr) Element::discard(e);
        return out != nullptr;
    });
    return out;
}

// KBDD and QRYHELPER are in the set although no row expects a send to them. A send that went to
// every record on the node would therefore show up as a difference.
const std::set<int> everyDaemon = {Master::CM,     Master::SCHEDD, Master::STARTD,   Master::KBDD,
                                   Master::REGMGR, Master::RESD,   Master::QRYHELPER};
const std::set<int> startdOnly = {Master::STARTD};
// The keyboard daemon is here too, so the rows with this set also show that drains, resumes and
// suspends pass it by.
const std::set<int> scheddAndStartd = {Master::SCHEDD, Master::STARTD, Master::KBDD};
const std::set<int> noStartd = {Master::CM, Master::SCHEDD, Master::RESD};

using Sends = std::vector<std::pair<int, std::string>>;

// Each row calls the master's method directly, compares the queued sends with the expected list,
// and then waits until the peers have received them. The rows share one node and run in order, so
// whatever a row changes has to be set again or put back for the next one.
TEST(MasterSends, TableOverDaemonSets) {
    SendNode n(141);
    CtlParms* classes = classParms({"small", "large"});
    CtlParms* empty_first = classParms({"", "large"});
    CtlParms* capture = classParms({});
    // The list of sends is compared whole, with its order and its duplicates, so an empty list
    // means that nothing at all may be queued. The two lists of log texts are looked up as
    // substrings, and rows that leave them out check nothing there.
    struct Row {
        const char* what;
        std::set<int> records;
        // Copied into the master's NotFlag before the call: 1 stands for a master run with "-n", 0
        // for one without.
        int not_flag;
        std::function<void(Master&)> act;
        Sends sends;
        std::vector<std::string> lines = {};   // in the log
        std::vector<std::string> absent = {};  // not in the log
    } rows[] = {
        {"DRAIN, both, on a full node", everyDaemon, 0, [](Master& m) { m.sendDrainCommand(3); },
         {{45, "startd"}, {45, "schedd"}}},
        {"DRAIN on a startd-only node", startdOnly, 0, [](Master& m) { m.sendDrainCommand(3); }, {{45, "startd"}}},
        {"DRAINSCHEDD on a startd-only node", startdOnly, 0, [](Master& m) { m.sendDrainCommand(1); }, {}},
        {"DRAINSTARTD", scheddAndStartd, 0, [](Master& m) { m.sendDrainCommand(2); }, {{45, "startd"}}},
        {"RESUME, both", scheddAndStartd, 0, [](Master& m) { m.sendResumeCommand(3); },
         {{46, "startd"}, {46, "schedd"}}},
        {"RESUMESCHEDD", scheddAndStartd, 0, [](Master& m) { m.sendResumeCommand(1); }, {{46, "schedd"}}},
        {"RESUMESTARTD without a startd", noStartd, 0, [](Master& m) { m.sendResumeCommand(2); }, {}},
        {"FLUSH without a central manager", startdOnly, 0, [](Master& m) { m.sendFlushCommand(); },
         {{47, "central manager"}}},
        {"SUSPEND", scheddAndStartd, 0, [](Master& m) { m.sendSuspendCommand(); }, {{48, "startd"}}},
        {"SUSPEND without a startd", noStartd, 0, [](Master& m) { m.sendSuspendCommand(); }, {}},
        {"CAPTURE", everyDaemon, 0, [&](Master& m) { m.sendAcctEventCommand(capture); }, {{61, "startd"}}},
        {"CAPTURE without a startd", noStartd, 0, [&](Master& m) { m.sendAcctEventCommand(capture); }, {}},
        {"DRAINCLASS", everyDaemon, 0, [&](Master& m) { m.sendDrainClassCommand(2, classes); }, {{85, "startd"}}},
        {"RESUMECLASS", everyDaemon, 0, [&](Master& m) { m.sendResumeClassCommand(2, classes); }, {{86, "startd"}}},
        {"DRAINCLASS with an empty first class", everyDaemon, 0,
         [&](Master& m) { m.sendDrainClassCommand(2, empty_first); }, {},
         {"Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n"}},
        {"RESUMECLASS with an empty first class", everyDaemon, 0,
         [&](Master& m) { m.sendResumeClassCommand(2, empty_first); }, {},
         {"Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n"}},
        {"DRAINCLASS to the schedd", everyDaemon, 0, [&](Master& m) { m.sendDrainClassCommand(1, classes); }, {},
         {"Unknown destination for the DRAINCLASS command \n"}},
        {"RESUMECLASS to both", everyDaemon, 0, [&](Master& m) { m.sendResumeClassCommand(3, classes); }, {},
         {"Unknown destination for the RESUMECLASS command \n"}},
        {"DUMPLOGS on a full node", everyDaemon, 0, [](Master& m) { m.sendDumplogsCommand(); },
         {{170, "central manager"}, {170, "schedd"}, {170, "startd"}, {170, "region manager"}, {170, "resource manager"}},
         {"The logging buffer is disabled.\n"}},
        // The captured log has no file for the lock dump beside it.
        {"DUMPLOCKS on a full node", everyDaemon, 0, [](Master& m) { m.sendDumplocksCommand(); },
         {{229, "central manager"}, {229, "schedd"}, {229, "startd"}, {229, "region manager"}, {229, "resource manager"}},
         {"Failed to dump locking trace to file.\n"}},
        {"DUMPLOCKS without a lock dumper", startdOnly, 0,
         [](Master& m) {
             // The switch is a static of QvLockDumper and not part of the node, so the row turns
             // it on again itself. Otherwise the rows after it would run with the dumper off.
             QvLockDumper::setEnabled(false);
             m.sendDumplocksCommand();
             QvLockDumper::setEnabled(true);
         },
         {{229, "startd"}}, {"The locking dump is disabled.\n"}},
        {"DUMPLOGS without a central manager or startd", {Master::SCHEDD, Master::RESD, Master::KBDD}, 0, [](Master& m) { m.sendDumplogsCommand(); },
         {{170, "schedd"}, {170, "resource manager"}}},
        // "-n": the drains, resumes and dumps do nothing at all, the
        // master's own dumps included; the others still send.
        {"-n DRAIN", everyDaemon, 1, [](Master& m) { m.sendDrainCommand(3); }, {}},
        {"-n RESUME", everyDaemon, 1, [](Master& m) { m.sendResumeCommand(3); }, {}},
        {"-n DUMPLOGS", everyDaemon, 1, [](Master& m) { m.sendDumplogsCommand(); }, {}, {}, {"logging buffer"}},
        {"-n DUMPLOCKS", everyDaemon, 1, [](Master& m) { m.sendDumplocksCommand(); }, {}, {}, {"locking dump"}},
        {"-n SUSPEND", everyDaemon, 1, [](Master& m) { m.sendSuspendCommand(); }, {{48, "startd"}}},
        {"-n FLUSH", everyDaemon, 1, [](Master& m) { m.sendFlushCommand(); }, {{47, "central manager"}}},
        {"-n CAPTURE", everyDaemon, 1, [&](Master& m) { m.sendAcctEventCommand(capture); }, {{61, "startd"}}},
        {"-n DRAINCLASS", everyDaemon, 1, [&](Master& m) { m.sendDrainClassCommand(2, classes); }, {{85, "startd"}}},
        {"-n RESUMECLASS", everyDaemon, 1, [&](Master& m) { m.sendResumeClassCommand(2, classes); }, {{86, "startd"}}},
    };
    // Turns the daemon names used in the expected sends into indexes of n.peers. The lookup below
    // uses at(), which throws for an unknown name, so a row that names another daemon needs an
    // entry here first.
    const std::map<std::string, int> slotOf = {{"central manager", Master::CM},
                                               {"schedd", Master::SCHEDD},
                                               {"startd", Master::STARTD},
                                               {"region manager", Master::REGMGR},
                                               {"resource manager", Master::RESD}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Both the records and the flag are set anew for every row, so no row inherits the node of
        // the one before it.
        n.setRecords(r.records);
        n.master.NotFlag = r.not_flag;
        // The peers keep the messages of earlier rows, so arrivals can only be judged against a
        // count taken before the call. The first row finds no 45 at the startd and waits for one;
        // the second finds one and waits for two. A new command must be added to the list below,
        // or its count would start from zero and old messages could satisfy the wait.
        std::map<std::pair<int, int>, size_t> before;
        for (int s : SendNode::Slots)
            for (int cmd : {45, 46, 47, 48, 61, 85, 86, 170, 229}) {
                size_t k = 0;
                // The comparison adds 1 for a message with this command and 0 for any other.
                for (const Received& got : n.peers[s].received()) k += got.command == cmd;
                before[{s, cmd}] = k;
            }
        // Called only for its effect, with the result dropped: sends left over from before must
        // not be counted among those of this row.
        n.queued();
        r.act(n.master);
        // The text is copied before the queue is asked again, so both log checks below look at the
        // same state, the one right after the call.
        const std::string text = n.log.text();
        EXPECT_EQ(n.queued(), r.sends);
        for (const std::string& l : r.lines) EXPECT_TRUE(has(text, l)) << l << text;
        for (const std::string& l : r.absent) EXPECT_FALSE(has(text, l)) << l << text;
        // Each queued send arrives at its daemon.
        std::map<std::pair<int, int>, size_t> want = before;
        // Adds the expected sends to the earlier counts, which gives the total each peer should
        // reach for a command. Two sends of one command to the same daemon would raise its total
        // by two.
        for (const auto& [cmd, daemon] : r.sends) ++want[{slotOf.at(daemon), cmd}];
        for (const auto& [key, count] : want) {
            // Pairs of daemon and command that this row does not send keep their old count and
            // need no waiting. That nothing extra was sent is settled by the comparison of the
            // queue above, not here.
            if (count <= before[key]) continue;
            EXPECT_TRUE(n.peers[key.first].waitForCount(count, key.second)) << key.second << " to " << key.first;
        }
    }
    // The rows' lambdas hold these pointers by reference, so the references are given up only
    // after the last row has run.
    for (CtlParms* p : {classes, empty_first, capture}) p->rel_ref("test");
}

// The class operations and the capture route the parameters object itself;
// the others send one empty record.
TEST(MasterSends, Payloads) {
    SendNode n(142);
    n.setRecords(everyDaemon);
    CtlParms* classes = classParms({"small", "large"});
    // The name is set so that its trip through the encoding can be checked as well; decodeParms
    // must give back "admin".
    classes->setName("admin");
    struct Row {
        int command;
        std::function<void()> act;
        // Read only when parms is true. For the other rows the check is that the body has no
        // bytes, and the loop goes on before any decoding.
        std::vector<std::string> classes;  // empty: no parameters, an empty record
        bool parms;
    } rows[] = {
        {85, [&] { n.master.sendDrainClassCommand(2, classes); }, {"small", "large"}, true},
        {86, [&] { n.master.sendResumeClassCommand(2, classes); }, {"small", "large"}, true},
        {61, [&] { n.master.sendAcctEventCommand(classes); }, {"small", "large"}, true},
        {45, [&] { n.master.sendDrainCommand(2); }, {}, false},
        {48, [&] { n.master.sendSuspendCommand(); }, {}, false},
    };
    // Every call here addresses the startd, the drain by its argument 2, so one peer is enough to
    // pick up all the messages.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        r.act();
        std::optional<Received> got = n.peers[Master::STARTD].next(r.command);
        ASSERT_TRUE(got);
        // The route carries the two ends of the transaction in its upper byte: the sender from bit
        // 28 up and the receiver in bits 24 to 27. Here they must be the master and the startd.
        EXPECT_EQ(got->route >> 28, unsigned(QV_XactMaster));
        EXPECT_EQ((got->route >> 24) & 0xF, unsigned(QV_XactStartd));
        if (!r.parms) {
            EXPECT_TRUE(got->body.empty());
            continue;
        }
        // This is a second object built from the received bytes, not the one that was sent. It is
        // discarded at the end of each turn, while the original keeps its own reference until
        // after the loop.
        CtlParms* p = decodeParms(*got);
        ASSERT_NE(p, nullptr);
        std::vector<std::string> seen;
        for (int i = 0; i < p->arguments.size(); ++i) seen.emplace_back(p->arguments[i].data());
        EXPECT_EQ(seen, r.classes);
        EXPECT_EQ(std::string(p->getName().data()), "admin");
        EXPECT_EQ(p->type, 7);
        Element::discard(p);
    }
    classes->rel_ref("test");
}

// A drain is queued again until a startd that starts late takes it, and
// arrives once; a dump is dropped after one failure.
TEST(MasterSends, FailedSends) {
    // With false the peers do not listen at first, so a send fails until listen() is called for
    // its daemon.
    SendNode n(143, false);
    {
        SCOPED_TRACE("drain to a late startd");
        n.setRecords(startdOnly);
        n.master.sendDrainCommand(2);
        // Waiting for the second attempt to fail proves that the drain was put back in the queue
        // after the first one. If the startd listened earlier, the drain might get through before
        // any retry had been seen.
        ASSERT_TRUE(MasterNode::waitUntil([&] {
            return std::regex_search(n.log.text(), std::regex(R"(Transaction 45 through .* failed \(attempt 2\); it will be retried)"));
        })) << n.log.text();
        n.listen(Master::STARTD);
        // The queue keeps its order: the suspend behind the drain arrives
        // after it, so any second drain would have come by then.
        n.master.sendSuspendCommand();
        ASSERT_TRUE(n.peers[Master::STARTD].waitForCount(1, 48));
        std::vector<int> got;
        for (const Received& r : n.peers[Master::STARTD].received()) got.push_back(r.command);
        // The whole list is compared, so a repeated 45 fails the test just as a missing one or a
        // changed order does.
        EXPECT_EQ(got, (std::vector<int>{45, 48}));
    }
    {
        SCOPED_TRACE("dump logs to a schedd that is not there");
        n.setRecords({Master::SCHEDD});
        // Empties the captured log, so that what is searched from here on belongs to the dump and
        // not to the drain before it.
        n.log.take();
        n.master.sendDumplogsCommand();
        ASSERT_TRUE(MasterNode::waitUntil([&] {
            return std::regex_search(n.log.text(), std::regex(R"(Transaction 170 through .* failed \(attempt 1\); it is dropped)"));
        })) << n.log.text();
        n.listen(Master::SCHEDD);
        // The drain serves as a marker. It goes to the schedd alone and is queued after the dump,
        // so if the dump were still waiting its 170 would reach the schedd first. Once the 45 is
        // there, the list must hold nothing else.
        n.master.sendDrainCommand(1);
        ASSERT_TRUE(n.peers[Master::SCHEDD].waitForCount(1, 45));
        std::vector<int> got;
        for (const Received& r : n.peers[Master::SCHEDD].received()) got.push_back(r.command);
        EXPECT_EQ(got, (std::vector<int>{45}));
        // The missing 170 at the schedd could also come from further failures, so the log must
        // show no second attempt either.
        EXPECT_FALSE(std::regex_search(n.log.text(), std::regex(R"(Transaction 170 through .* attempt 2)")));
    }
}

// The relay of a protocol reset by the real master on a node that runs a
// schedd and the resource manager (the central manager is elsewhere, the
// startd off): one 36 to each, with the host and the version, and 0 and 3.
TEST(MasterSends, ProtocolResetRelay) {
    // This test runs the real master as a process and looks at it from outside, through its log
    // and through peers that listen on the daemons' ports.
    MasterNode node(144);
    // A second loopback address stands for the other machine. The hosts file names it "peerhost",
    // and the configuration makes that host the central manager, so the master finds that daemon
    // outside its own node.
    const std::string peer_address = "127.0.0.145";
    node.hosts_extra = peer_address + " peerhost\n";
    node.keywords["CENTRAL_MANAGER_HOST"] = "peerhost";
    node.keywords["MASTER_DEBUG"] = "0x20000100000";  // D_COMMAND | D_DAEMON
    node.startd_runs_here = false;
    node.writeConfiguration();
    // Set in the test's own process, and with 1 so that a value already there is replaced. The
    // file is written by then, because the configuration was written just before.
    setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
    node.start({"-f"});
    // The ports are taken only after both daemons have been started, because the master checks
    // them at its start and would find them in use.
    ASSERT_TRUE(MasterNode::waitUntil([&] {
        return !node.startedPids("Quarv_schedd").empty() && !node.startedPids("Quarv_resource_mgr").empty();
    })) << node.log();
    // The fake daemons listen nowhere: the peers take their ports once the
    // master has checked them at its start.
    Peer schedd, resd, cm;
    // listenTcp returns the port it got, so comparing it with the configured one shows that the
    // peer sits where the master will send.
    ASSERT_EQ(schedd.listenTcp(node.address.c_str(), node.port("SCHEDD_STREAM_PORT")), node.port("SCHEDD_STREAM_PORT"));
    ASSERT_EQ(resd.listenTcp(node.address.c_str(), node.port("RESOURCE_MGR_STREAM_PORT")),
              node.port("RESOURCE_MGR_STREAM_PORT"));
    // The central manager's peer listens on the other address. It is there to show that the relay
    // does not reach it, which means something only if it could have received a message.
    ASSERT_EQ(cm.listenTcp(peer_address.c_str(), node.port("CENTRAL_MANAGER_STREAM_PORT")),
              node.port("CENTRAL_MANAGER_STREAM_PORT"));
    // Sends one request with the given local address as its source. The result is false when the
    // connection or the send fails. The payload is the host "nodex", the version 211, and then 0
    // and 3, which the relay has to pass on unchanged.
    auto send36 = [&](const char* from) {
        auto c = PeerConnection::tcp(node.name.c_str(), node.port("MASTER_STREAM_PORT"), from, 0);
        return c && c->send(Outgoing(36).from(QV_XactSchedd).to(QV_XactMaster).putString("nodex").putInt(211).putInt(0).putInt(3));
    };

    // From a user on the node: refused before dispatch.
    ASSERT_EQ(StreamSecurity::setupUser((node.root + "/comm/qv_credential_service").c_str()), 0);
    ASSERT_TRUE(send36(node.address.c_str()));
    // The refusal is awaited first. Only when that line is in the log does the absence of the
    // ProtocolReset line show that the request never got to its handler.
    EXPECT_TRUE(MasterNode::waitUntil(
        [&] { return has(node.log(), "command 36 is for daemons only and user root sent it"); }))
        << node.log();
    EXPECT_FALSE(has(node.log(), "@@@ ProtocolReset"));
    StreamSecurity::reset();

    // The same request is now sent with the credentials of a daemon, made from the cluster secret,
    // and from the other host's address. The user's setup had to be reset before this one could
    // take its place.
    ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
    ASSERT_TRUE(send36(peer_address.c_str()));
    for (Peer* p : {&schedd, &resd}) {
        std::optional<Received> got = p->next(36);
        ASSERT_TRUE(got) << node.log();
        BodyReader b = got->reader();
        EXPECT_EQ(b.readString(), "nodex");
        EXPECT_EQ(b.readInt(), 211);
        EXPECT_EQ(b.readInt(), 0);
        EXPECT_EQ(b.readInt(), 3);
        // ok() shows that no read ran short, and atEnd() that the master added no field after the
        // last 3.
        EXPECT_TRUE(b.ok() && b.atEnd());
        EXPECT_EQ(got->route >> 28, unsigned(QV_XactMaster));
    }
    // Queued in the relay's order, to these two only.
    const std::string log = node.log();
    const size_t to_schedd = log.find("(36) queued for the schedd."), to_resd = log.find("(36) queued for the resource manager.");
    EXPECT_NE(to_schedd, std::string::npos) << log;
    EXPECT_NE(to_resd, std::string::npos) << log;
    EXPECT_LT(to_schedd, to_resd);
    // Counts the queue lines for 36 whatever daemon they name, moving one character past each hit.
    // A total of two, with both expected names found above, leaves no room for a third receiver.
    size_t relayed = 0;
    for (size_t p = log.find("(36) queued for"); p != std::string::npos; p = log.find("(36) queued for", p + 1)) ++relayed;
    EXPECT_EQ(relayed, 2u) << log;
    StreamSecurity::reset();
    // The master is stopped before the central manager's peer is checked, so no late message can
    // arrive after the check.
    node.stop();
    for (const Received& r : cm.received()) EXPECT_NE(r.command, 36);
}

// One control request by the control test client, as root with the cluster
// secret on the node: its exit code (0: accepted).
int control(const MasterNode& node, const std::vector<std::string>& args) {
    std::vector<std::string> words{QV_CTLCLIENT};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back("-p");
    words.push_back(std::to_string(node.port("MASTER_STREAM_PORT")));
    // This is the child's whole environment, as execve passes on nothing else. Settings of the
    // test's own process, such as another hosts file, therefore cannot reach the client.
    std::vector<std::string> env{"QV_MASTER_CFG=" + node.root + "/etc/Quarv.cfg",
                                 "QV_HOSTS_FILE=" + node.root + "/etc/hosts",
                                 "QV_NODE_NAME=" + node.name,
                                 "QV_CLUSTER_SECRET_FILE=" + node.root + "/etc/secret",
                                 "QV_NO_RESOLVER=1",
                                 "PATH=/usr/bin:/bin"};
    // The pointers refer to the strings in words and env, so neither vector may change from here
    // on. Both arrays end with the null pointer that execve requires. They are built before the
    // fork, which leaves the child only system calls to make.
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Each run truncates the file, so it holds the output of the latest request only, which is
    // what runControlRows prints when a request fails.
    const std::string out = node.root + "/ctl.out";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve fails. _exit leaves without running the test program's exit
        // handlers or flushing its buffers a second time, and 127 then counts as a failed request.
        _exit(127);
    }
    return MasterNode::waitExit(pid);
}

// The sends queued in a piece of the master's log, in order.
Sends queuedIn(const std::string& text) {
    Sends out;
    // The line "(45) queued for the startd." gives the pair 45 and "startd". The class of letters
    // includes the space, so "central manager" is taken whole, and the full stop ends the name.
    static const std::regex line(R"(\((\d+)\) queued for the ([a-z ]+)\.)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        out.emplace_back(std::stoi((*it)[1]), (*it)[2]);
    return out;
}

// One request to the control client and what it must cause. A row without sends should give a
// line, because otherwise nothing makes the check of the queue wait for the master.
struct ControlRow {
    std::vector<std::string> args;
    Sends sends;
    std::string line = "";  // the effect to wait for when nothing is sent
};

// Runs the rows through the real master of node, whose daemons the peers
// play on the node's ports (central manager, schedd, startd and resource
// manager: the default node).
void runControlRows(MasterNode& node, const std::vector<ControlRow>& rows) {
    // The peers speak as the node's daemons do.
    ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
    // The ASSERT macros return from the function at once, so the security setup is undone by a
    // destructor. The object is declared before the peers and so destroyed after them, which keeps
    // the setup in place as long as they exist.
    struct Reset {
        ~Reset() { StreamSecurity::reset(); }
    } reset;
    Peer cm, schedd, startd, resd;
    const std::map<std::string, Peer*> peers = {
        {"central manager", &cm}, {"schedd", &schedd}, {"startd", &startd}, {"resource manager", &resd}};
    ASSERT_EQ(cm.listenTcp(node.address.c_str(), node.port("CENTRAL_MANAGER_STREAM_PORT")),
              node.port("CENTRAL_MANAGER_STREAM_PORT"));
    ASSERT_EQ(schedd.listenTcp(node.address.c_str(), node.port("SCHEDD_STREAM_PORT")), node.port("SCHEDD_STREAM_PORT"));
    ASSERT_EQ(startd.listenTcp(node.address.c_str(), node.port("STARTD_STREAM_PORT")), node.port("STARTD_STREAM_PORT"));
    ASSERT_EQ(resd.listenTcp(node.address.c_str(), node.port("RESOURCE_MGR_STREAM_PORT")),
              node.port("RESOURCE_MGR_STREAM_PORT"));
    for (const ControlRow& r : rows) {
        std::string what;
        for (const std::string& a : r.args) (what += a) += " ";
        SCOPED_TRACE(what);
        // Starts from what the peers have received so far and adds the sends of this row. If the
        // startd already holds one 85 and the row sends another, the wait is for two. Counts that
        // do not change are met at once.
        std::map<std::pair<std::string, int>, size_t> want;
        for (const auto& [name, p] : peers)
            for (const Received& got : p->received()) ++want[{name, got.command}];
        for (const auto& [cmd, daemon] : r.sends) ++want[{daemon, cmd}];
        // The log's length before the request marks where this row begins, so lines of earlier
        // rows cannot satisfy its checks.
        const size_t from = node.log().size();
        ASSERT_EQ(control(node, r.args), 0) << MasterNode::read(node.root + "/ctl.out") << node.log();
        for (const auto& [key, count] : want)
            EXPECT_TRUE(peers.at(key.first)->waitForCount(count, key.second)) << key.second << " to " << key.first;
        // When nothing is sent there is no arrival to wait for. The log line shows that the master
        // has taken up the request, and only then is an empty queue worth checking.
        if (!r.line.empty()) {
            EXPECT_TRUE(MasterNode::waitUntil([&] { return has(node.log().substr(from), r.line); })) << node.log();
        }
        EXPECT_EQ(queuedIn(node.log().substr(from)), r.sends);
    }
    // The class drain carried the classes the administrator named.
    for (const Received& got : startd.received()) {
        // If no 85 had arrived this loop would check nothing, but a DRAINCLASS row has by then
        // waited for it. The name "root" comes from the user who ran the control client, not from
        // its arguments.
        if (got.command != 85) continue;
        CtlParms* p = decodeParms(got);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->arguments.size(), 2);
        EXPECT_EQ(std::string(p->arguments[0].data()), "small");
        EXPECT_EQ(std::string(p->arguments[1].data()), "large");
        EXPECT_EQ(std::string(p->getName().data()), "root");
        Element::discard(p);
    }
}

TEST(MasterSends, ThroughTheControlRequest) {
    MasterNode node(146);
    node.keywords["MASTER_DEBUG"] = "0x20000100000";  // D_COMMAND | D_DAEMON
    node.writeConfiguration();
    node.start({"-f"});
    // All four daemons that the peers will play must have been started first, as the master checks
    // their ports at its start.
    ASSERT_TRUE(MasterNode::waitUntil([&] {
        return !node.startedPids("Quarv_startd").empty() && !node.startedPids("Quarv_schedd").empty() &&
               !node.startedPids("Quarv_negotiator").empty() && !node.startedPids("Quarv_resource_mgr").empty();
    })) << node.log();
    // The order in which the dumps are queued on this node, with 0 in place of the command. The
    // region manager is absent because the default node does not run one.
    const Sends to_all = {{0, "central manager"}, {0, "schedd"}, {0, "startd"}, {0, "resource manager"}};
    // Takes the list by value, so to_all itself stays as it is. With 170 the first entry becomes
    // 170 for the central manager, and the other three change likewise.
    auto with = [](Sends s, int cmd) {
        for (auto& e : s) e.first = cmd;
        return s;
    };
    runControlRows(node, {
                             {{"-t", "DRAIN"}, {{45, "startd"}, {45, "schedd"}}},
                             {{"-t", "RESUMESTARTD"}, {{46, "startd"}}},
                             {{"-t", "SUSPEND"}, {{48, "startd"}}},
                             {{"-t", "FLUSH"}, {{47, "central manager"}}},
                             {{"-t", "CAPTURE"}, {{61, "startd"}}},
                             {{"-t", "DRAINCLASS", "-c", "small", "-c", "large"}, {{85, "startd"}}},
                             {{"-t", "RESUMECLASS", "-c", "", "-c", "large"},
                              {},
                              "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n"},
                             {{"-t", "DUMPLOGS"}, with(to_all, 170)},
                             {{"-t", "DUMPLOCKS"}, with(to_all, 229)},
                         });
}

// "-n": the master starts no daemon (the peers play them) and its drains,
// resumes and dumps do nothing; the others still send.
TEST(MasterSends, ThroughTheControlRequestWithN) {
    MasterNode node(147);
    node.keywords["MASTER_DEBUG"] = "0x20000100000";
    node.writeConfiguration();
    node.start({"-f", "-n"});
    // Four such lines in the log show that the master has passed over its daemons, so the peers
    // can take the ports after that.
    ASSERT_TRUE(MasterNode::waitUntil([&] { return count(node.log(), "because the -n option was specified") >= 4; }))
        << node.log();
    // The rows with an empty list wait for the "Got ... command" line. It shows that the request
    // was accepted and received, so the missing sends are due to "-n" and not to a request that
    // never came.
    runControlRows(node, {
                             {{"-t", "DRAIN"}, {}, "Got DRAIN command"},
                             {{"-t", "RESUME"}, {}, "Got RESUME command"},
                             {{"-t", "DUMPLOGS"}, {}, "Got DUMPLOGS command"},
                             {{"-t", "DUMPLOCKS"}, {}, "Got DUMPLOCKS command"},
                             {{"-t", "SUSPEND"}, {{48, "startd"}}},
                             {{"-t", "FLUSH"}, {{47, "central manager"}}},
                             {{"-t", "CAPTURE"}, {{61, "startd"}}},
                             {{"-t", "DRAINCLASS", "-c", "small", "-c", "large"}, {{85, "startd"}}},
                         });
    // Searches the log from its very start, so neither dump row may have left a trace of the
    // master's own dumps.
    EXPECT_FALSE(has(node.log(), "logging buffer") || has(node.log(), "locking"));
}

}  // namespace
