// The master's sends to its node's daemons, over nodes of different daemon
// sets: which daemons each operation reaches and in which order, the class
// operations' empty first class, what "-n" suppresses and what it still
// sends, the payloads, and what happens after a failed send.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "MasterNode.h"
#include "SendNode.h"
#include "api/common/CtlParms.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

CtlParms* classParms(std::vector<std::string> classes) {
    auto* p = new CtlParms;
    p->get_ref("test");
    p->type = 7;
    for (const std::string& c : classes) p->arguments.insert(string(c.c_str()));
    return p;
}

// The routed parameters in a received body, or null.
CtlParms* decodeParms(const Received& r) {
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

const std::set<int> everyDaemon = {Master::CM,     Master::SCHEDD, Master::STARTD,   Master::KBDD,
                                   Master::REGMGR, Master::RESD,   Master::QRYHELPER};
const std::set<int> startdOnly = {Master::STARTD};
const std::set<int> scheddAndStartd = {Master::SCHEDD, Master::STARTD, Master::KBDD};
const std::set<int> noStartd = {Master::CM, Master::SCHEDD, Master::RESD};

using Sends = std::vector<std::pair<int, std::string>>;

TEST(MasterSends, TableOverDaemonSets) {
    SendNode n(141);
    CtlParms* classes = classParms({"small", "large"});
    CtlParms* empty_first = classParms({"", "large"});
    CtlParms* capture = classParms({});
    struct Row {
        const char* what;
        std::set<int> records;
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
        {"DUMPLOCKS on a full node", everyDaemon, 0, [](Master& m) { m.sendDumplocksCommand(); },
         {{229, "central manager"}, {229, "schedd"}, {229, "startd"}, {229, "region manager"}, {229, "resource manager"}},
         {"The locking dump is disabled.\n"}},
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
    const std::map<std::string, int> slotOf = {{"central manager", Master::CM},
                                               {"schedd", Master::SCHEDD},
                                               {"startd", Master::STARTD},
                                               {"region manager", Master::REGMGR},
                                               {"resource manager", Master::RESD}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        n.setRecords(r.records);
        n.master.NotFlag = r.not_flag;
        std::map<std::pair<int, int>, size_t> before;
        for (int s : SendNode::Slots)
            for (int cmd : {45, 46, 47, 48, 61, 85, 86, 170, 229}) {
                size_t k = 0;
                for (const Received& got : n.peers[s].received()) k += got.command == cmd;
                before[{s, cmd}] = k;
            }
        n.queued();
        r.act(n.master);
        const std::string text = n.log.text();
        EXPECT_EQ(n.queued(), r.sends);
        for (const std::string& l : r.lines) EXPECT_TRUE(has(text, l)) << l << text;
        for (const std::string& l : r.absent) EXPECT_FALSE(has(text, l)) << l << text;
        // Each queued send arrives at its daemon.
        std::map<std::pair<int, int>, size_t> want = before;
        for (const auto& [cmd, daemon] : r.sends) ++want[{slotOf.at(daemon), cmd}];
        for (const auto& [key, count] : want) {
            if (count <= before[key]) continue;
            EXPECT_TRUE(n.peers[key.first].waitForCount(count, key.second)) << key.second << " to " << key.first;
        }
    }
    for (CtlParms* p : {classes, empty_first, capture}) p->rel_ref("test");
}

// The class operations and the capture route the parameters object itself;
// the others send one empty record.
TEST(MasterSends, Payloads) {
    SendNode n(142);
    n.setRecords(everyDaemon);
    CtlParms* classes = classParms({"small", "large"});
    classes->setName("admin");
    struct Row {
        int command;
        std::function<void()> act;
        std::vector<std::string> classes;  // empty: no parameters, an empty record
        bool parms;
    } rows[] = {
        {85, [&] { n.master.sendDrainClassCommand(2, classes); }, {"small", "large"}, true},
        {86, [&] { n.master.sendResumeClassCommand(2, classes); }, {"small", "large"}, true},
        {61, [&] { n.master.sendAcctEventCommand(classes); }, {"small", "large"}, true},
        {45, [&] { n.master.sendDrainCommand(2); }, {}, false},
        {48, [&] { n.master.sendSuspendCommand(); }, {}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        r.act();
        std::optional<Received> got = n.peers[Master::STARTD].next(r.command);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->route >> 28, unsigned(QV_XactMaster));
        EXPECT_EQ((got->route >> 24) & 0xF, unsigned(QV_XactStartd));
        if (!r.parms) {
            EXPECT_TRUE(got->body.empty());
            continue;
        }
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
    SendNode n(143, false);
    {
        SCOPED_TRACE("drain to a late startd");
        n.setRecords(startdOnly);
        n.master.sendDrainCommand(2);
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
        EXPECT_EQ(got, (std::vector<int>{45, 48}));
    }
    {
        SCOPED_TRACE("dump logs to a schedd that is not there");
        n.setRecords({Master::SCHEDD});
        n.log.take();
        n.master.sendDumplogsCommand();
        ASSERT_TRUE(MasterNode::waitUntil([&] {
            return std::regex_search(n.log.text(), std::regex(R"(Transaction 170 through .* failed \(attempt 1\); it is dropped)"));
        })) << n.log.text();
        n.listen(Master::SCHEDD);
        n.master.sendDrainCommand(1);
        ASSERT_TRUE(n.peers[Master::SCHEDD].waitForCount(1, 45));
        std::vector<int> got;
        for (const Received& r : n.peers[Master::SCHEDD].received()) got.push_back(r.command);
        EXPECT_EQ(got, (std::vector<int>{45}));
        EXPECT_FALSE(std::regex_search(n.log.text(), std::regex(R"(Transaction 170 through .* attempt 2)")));
    }
}

}  // namespace
