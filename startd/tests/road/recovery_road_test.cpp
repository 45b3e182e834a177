// A running step's starter that dies on the real startd: the recovery
// starter that replaces it (its pid in the status file, the step's starter
// queue now on its socket), the final status made for the step when the
// recovery starter dies too; and the control transactions that reach a
// running step: the spool move (156), the block-free notice (265) and the
// job query (31).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "RoadNode.h"
#include "api/common/QueryParms.h"
#include "job/Job.h"
#include "job/StatusFile.h"
#include "sdo/IntegerElement.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700000300;

struct SentStatus {
    std::string step;
    Status::state_code state = Status::STATE_IDLE;
    std::vector<std::string> messages;
};

std::optional<SentStatus> statusOf(const Received& got) {
    if (got.route != 0x4200003Fu) return std::nullopt;
    BodyReader b = got.reader();
    SentStatus out;
    out.step = b.readString();
    b.readInt();
    const int version = b.readInt();
    b.readInt();
    Status fast;
    Element* object = nullptr;
    const bool ok = version >= 220 ? b.read([&](QvStream& s) { return fast.routeFastPath(s) != 0; })
                                   : b.read([&](QvStream& s) { return Element::route_decode(s, object) != 0; });
    Status* st = version >= 220 ? &fast : dynamic_cast<Status*>(object);
    if (ok && st != nullptr) {
        out.state = st->state();
        int cursor = 0;
        for (const string* m = st->firstMessage(cursor); m != nullptr; m = st->nextMessage(cursor))
            out.messages.emplace_back(m->data());
    }
    Element::discard(object);
    if (!ok || st == nullptr) return std::nullopt;
    return out;
}

// The statuses that reach the schedd until one in `until` arrives.
std::vector<SentStatus> statusesUntil(Peer& p, const std::vector<Status::state_code>& until, int ms = 60000) {
    std::vector<SentStatus> all;
    while (auto got = p.next(JobStatusCmd, ms)) {
        auto st = statusOf(*got);
        EXPECT_TRUE(st) << "a 63 that does not decode";
        if (!st) continue;
        all.push_back(*st);
        for (Status::state_code u : until)
            if (st->state == u) return all;
    }
    return all;
}

int starterPidIn(const std::string& status_file) {
    StatusFile f(status_file.data());
    int pid = 0;
    return f.restore(StatusFile::STARTER_PID, pid) == 0 ? pid : 0;
}

// Waits until the step's status file names a starter other than `not_pid`.
int waitForNewStarterPid(const std::string& status_file, int not_pid) {
    for (int i = 0; i < 600; ++i) {
        const int p = starterPidIn(status_file);
        if (p > 0 && p != not_pid) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

// One 156 from 127.0.0.32 (schedd32) at the given version: the answer, or
// none when the connection ended without one.
std::optional<int> spoolMove(Road& r, const std::string& id, const std::string& host, int version, int dispatch,
                             bool cut_after_id = false) {
    auto c = PeerConnection::tcp(r.node.address.c_str(), r.node.port, "127.0.0.32", 10);
    if (!c) return std::nullopt;
    Outgoing out(MoveSpoolJobsCmd);
    out.from(QV_XactSchedd).to(QV_XactStartd).version(version).putString(id);
    if (!cut_after_id) {
        out.putString(host);
        if (version > 159) out.putInt(dispatch);
    }
    if (!c->send(out)) return std::nullopt;
    std::optional<int> a = c->readAck();
    c->endOfTransmission();
    return a;
}

// 31 from a client on the startd's Unix socket: the first step id of each
// job of the answer, and the ending integer (-1 when none came).
std::pair<std::vector<std::string>, int> queryJobs(Road& r, int flag, const std::vector<std::string>& ids,
                                                   bool garbage) {
    std::vector<std::string> jobs;
    int ending = -1;
    auto c = PeerConnection::unixPath(r.node.comm() + "/startd_unix_stream", 10);
    if (!c) return std::make_pair(jobs, ending);
    Outgoing out(QueryJobsCmd);
    out.from(QV_XactAPI).to(QV_XactStartd);
    if (garbage) {
        out.putInt(12345);
    } else {
        auto* p = new QueryParms;
        p->get_ref("test");
        p->setFlag(flag);
        for (const std::string& s : ids) p->stepList.insert(string(s.c_str()));
        out.put([p](QvStream& s) {
            Element* e = p;
            return s.route(e) != 0;
        });
        c->send(out);
        p->rel_ref("test");
    }
    if (garbage) c->send(out);
    auto rec = c->readRecord();
    c->endOfTransmission();
    if (!rec) return std::make_pair(jobs, ending);
    rec->read([&](QvStream& s) {
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || e == nullptr) return false;
            if (auto* j = dynamic_cast<Job*>(e)) {
                JobStep::cursor_t cur = nullptr;
                Step* st = j->getFirstJobStep(cur);
                jobs.push_back(st != nullptr ? st->id().data() : "");
                // Exported credentials never travel with the job.
                if (j->credential() != nullptr) {
                    EXPECT_TRUE(j->credential()->exportedCreds().empty());
                }
                Element::discard(e);
                continue;
            }
            e->to_int(ending);
            Element::discard(e);
            return true;
        }
    });
    return std::make_pair(jobs, ending);
}

// Whether the node still holds the step (asked with 31).
bool holds(Road& r, const std::string& id) { return !queryJobs(r, QUERY_STEPID, {id}, false).first.empty(); }

struct Script {
    std::string path;
    explicit Script(const std::string& text, int n) {
        path = "/tmp/recovery-road-script-" + std::to_string(getpid()) + "-" + std::to_string(n);
        std::ofstream(path) << text;
    }
    ~Script() { fs::remove(path); }
};

}  // namespace

TEST(RecoveryRoad, AKilledStarterIsReplacedAndTheStepEndsWhenTheRecoveryStarterDiesToo) {
    const std::string cue = "/tmp/recovery-road-cue-" + std::to_string(getpid());
    fs::remove(cue);
    // The first starter reports RUNNING and is killed; its recovery starter
    // waits for the test's cue, then exits without a status.
    Script script("status READY 20\nstatus RUNNING 20\nsignal 9 300\nrecovery wait_file " + cue +
                      "\nrecovery exit 0 0\n",
                  0);
    Road r("", {"QV_STARTER_SCRIPT=" + script.path});
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    const std::string id = "schedd32.60.0";
    TestStep t(id, {"node31"}, 238, Dispatched);
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    ASSERT_EQ(1, r.send(order, {"node31"}));
    std::vector<SentStatus> first = statusesUntil(r.schedd, {Status::STATE_RUNNING});
    ASSERT_FALSE(first.empty()) << r.log();
    ASSERT_EQ(Status::STATE_RUNNING, first.back().state);
    ASSERT_TRUE(r.logHas("JOB_START: Step " + id + ": Starting. Starter process id = "));
    const int old_pid = starterPidIn(r.statusFile(id));
    ASSERT_GT(old_pid, 0);

    // The reaper's line for the signal, then the recovery.
    ASSERT_TRUE(r.logHas("Starter " + std::to_string(old_pid) + " died on signal 9\n")) << r.log();
    EXPECT_TRUE(r.logHas("Starter " + std::to_string(old_pid) + " core file generated, coredump status = 0\n"));
    const int new_pid = waitForNewStarterPid(r.statusFile(id), old_pid);
    ASSERT_GT(new_pid, 0) << r.log();
    EXPECT_TRUE(r.logHas("StartdStep::reaper: Step is not terminated. Run recovery\n"));
    EXPECT_TRUE(r.logHas("Step " + id + ": Starting Quarv_starter in recovery mode\n"));
    EXPECT_TRUE(r.logHas("JOB_RECOVERY: Step " + id + ": Starting in recover mode. Starter process id = " +
                         std::to_string(new_pid) + "\n"));
    EXPECT_TRUE(r.starterLogHas("starter " + std::to_string(new_pid) + " started, form recovery"));

    // The step's starter queue now leads to the recovery starter's socket:
    // the spool move's 156 reaches it there.
    EXPECT_EQ(spoolMove(r, id, "schedd32", 238, static_cast<int>(Dispatched)), 1);
    EXPECT_TRUE(r.starterLogHas("156: schedd host schedd32")) << r.starterLogs();
    const std::string recovery_log = StartdNode::read(r.node.root + "/log/StarterLog." + std::to_string(new_pid));
    EXPECT_NE(recovery_log.find("156: schedd host schedd32"), std::string::npos) << recovery_log;

    // The recovery starter ends without a status: one final status, made up
    // for the running step, and the step leaves the node.
    std::ofstream(cue) << "go";
    std::vector<SentStatus> last = statusesUntil(r.schedd, {Status::STATE_VACATED, Status::STATE_REJECTED});
    ASSERT_FALSE(last.empty()) << r.log();
    EXPECT_EQ(Status::STATE_VACATED, last.back().state) << r.log();
    ASSERT_FALSE(last.back().messages.empty());
    EXPECT_NE(last.back().messages.back().find("Starter terminated abnormally without reporting status."),
              std::string::npos)
        << last.back().messages.back();
    EXPECT_TRUE(r.logHas("Starter " + std::to_string(new_pid) + " exited with status 0\n"));
    EXPECT_TRUE(r.logHas("StartdStep::reaper: Step is not terminated. Run restore\n"));
    const std::string terminated = r.exec + "/terminated/job_status." + id;
    for (int i = 0; i < 400 && !fs::exists(terminated); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(terminated)) << r.log();
    // There is no second recovery.
    EXPECT_EQ(1u, Road::count(r.log(), "JOB_RECOVERY: Step " + id + ": Starting in recover mode."));

    // A spool move for the step known only by its terminated file: another
    // dispatch time is unknown; its own rewrites the file's schedd host and
    // rebuilds the step for the new schedd.
    for (int i = 0; i < 400 && holds(r, id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(holds(r, id));
    EXPECT_EQ(spoolMove(r, id, "schedd32", 238, static_cast<int>(Dispatched) + 1), 2);
    EXPECT_EQ(spoolMove(r, id, "schedd32", 238, static_cast<int>(Dispatched)), 3) << r.log();
    EXPECT_TRUE(r.logHas(": step " + id + " is in terminated state.\n"));
    EXPECT_TRUE(r.logHas("Schedd host of job schedd32.60 is changed to schedd32.\n")) << r.log();
    {
        StatusFile f(terminated.data());
        string host;
        EXPECT_EQ(0, f.restore(StatusFile::SCHEDD_HOST, host));
        EXPECT_STREQ("schedd32", host.data());
    }
    fs::remove(cue);
    order->rel_ref("test");
}

TEST(RecoveryRoad, SpoolMovesAndBlockFreeNoticesOfARunningStep) {
    const std::string cue = "/tmp/recovery-road-cue2-" + std::to_string(getpid());
    fs::remove(cue);
    // The starter runs, sends one block-free notice, then waits for the cue.
    Script script("status READY 20\nstatus RUNNING 20\nblock_free blk7 20\nwait_file " + cue + "\nexit 0 0\n", 1);
    Road r("", {"QV_STARTER_SCRIPT=" + script.path});
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    // The schedd drops the first two notices; the third is answered.
    std::atomic<int> notices{0};
    r.schedd.on(WzBlockFreeCmd, [&notices](Exchange& x) {
        if (++notices <= 2) {
            x.hangUp();
            return;
        }
        x.answer(1);
    });
    const std::string id = "schedd32.61.0";
    TestStep t(id, {"node31"}, 238, Dispatched);
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    ASSERT_EQ(1, r.send(order, {"node31"}));
    ASSERT_FALSE(statusesUntil(r.schedd, {Status::STATE_RUNNING}).empty()) << r.log();

    // 265: from the step's starter to the schedd, with its retries; the
    // starter gets 1.
    std::vector<std::pair<std::string, std::string>> forwarded;
    for (int i = 0; i < 3; ++i) {
        auto got = r.schedd.next(WzBlockFreeCmd, 30000);
        ASSERT_TRUE(got) << r.log();
        EXPECT_EQ(0x42000109u, got->route);
        BodyReader b = got->reader();
        const std::string step = b.readString();
        forwarded.emplace_back(step, b.readString());
    }
    for (const auto& f : forwarded) EXPECT_EQ(f, std::make_pair(id, std::string("blk7")));
    EXPECT_TRUE(r.starterLogHas("sent block_free blk7, answer 1")) << r.starterLogs();
    EXPECT_TRUE(r.logHas("Receive WzBlockFreeCmd(blk7) for stepid " + id + ".\n"));
    EXPECT_TRUE(r.logHas("Forward WzBlockFreeCmd to schedd\n"));

    // 265 from anyone else on the Unix socket is answered and not
    // forwarded: a root peer that is not the step's starter, and a step the
    // node does not hold.
    const int before = notices.load();
    for (const std::string& step : {id, std::string("schedd32.99.0")}) {
        auto c = PeerConnection::unixPath(r.node.comm() + "/startd_unix_stream", 10);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(WzBlockFreeCmd).from(QV_XactStarter).to(QV_XactStartd).putString(step).putString("b")));
        EXPECT_EQ(c->readAck(), 1);
        c->endOfTransmission();
    }
    EXPECT_TRUE(r.logHas("is not the step's starter")) << r.log();
    EXPECT_TRUE(r.logHas("Step schedd32.99.0 is not on this node; WzBlockFreeCmd(b) is not forwarded.\n"));
    // A notice whose block name cannot be read gets no answer.
    {
        auto c = PeerConnection::unixPath(r.node.comm() + "/startd_unix_stream", 10);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(WzBlockFreeCmd).from(QV_XactStarter).to(QV_XactStartd).putString(id)));
        EXPECT_FALSE(c->readAck());
        EXPECT_TRUE(r.logHas("Error routing block name from starter.\n"));
    }

    // 156: bad step ids name no file and are answered as unknown; a host
    // other than the sender changes nothing; a peer that closes after the
    // step id gets no answer.
    for (const std::string& bad : {std::string(""), std::string("a/b"), std::string(".."), std::string("x..y"),
                                   std::string("sch\0edd", 7)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(spoolMove(r, bad, "schedd32", 238, 0), 2);
    }
    EXPECT_EQ(spoolMove(r, id, "node33", 238, static_cast<int>(Dispatched)), 2);
    EXPECT_TRUE(r.logHas("the new schedd host node33 is not the sender schedd32; nothing is changed.\n"));
    EXPECT_FALSE(spoolMove(r, id, "", 238, 0, true));
    EXPECT_TRUE(r.logHas("Cannot receive schedd_host from Schedd."));
    // At 159 no dispatch time travels; at 238 it must match.
    EXPECT_EQ(spoolMove(r, id, "schedd32", 159, 0), 1);
    EXPECT_TRUE(r.starterLogHas("156: schedd host schedd32")) << r.starterLogs();
    EXPECT_EQ(spoolMove(r, "schedd32.98.0", "schedd32", 238, 5), 2);
    // The step on the node was dispatched at another time: not this one.
    EXPECT_EQ(spoolMove(r, id, "schedd32", 238, static_cast<int>(Dispatched) + 7), 2);
    EXPECT_TRUE(r.logHas(": Step " + id + " (dispatched at ")) << r.log();
    EXPECT_TRUE(r.logHas("terminate_job: termination ordered for step " + id + ".\n"));
    EXPECT_TRUE(r.logHas("Unable to locate job data for step schedd32.98.0.\n"));

    // 31 from a client on the Unix socket: the step's job, then 9.
    auto query = [&](int flag, const std::vector<std::string>& ids, bool garbage) {
        return queryJobs(r, flag, ids, garbage);
    };
    std::vector<std::string> thousand;
    for (int i = 0; i < 1000; ++i) thousand.push_back("schedd32.9" + std::to_string(i) + ".0");
    struct Q {
        const char* what;
        int flag;
        std::vector<std::string> ids;
        bool garbage;
        std::vector<std::string> found;
    } rows[] = {
        {"by step id", QUERY_STEPID, {"schedd32.97.0", id}, false, {id}},
        {"no ids", QUERY_STEPID, {}, false, {}},
        {"a thousand unknown ids", QUERY_STEPID, thousand, false, {}},
        {"step id with another bit", QUERY_STEPID | QUERY_USER, {id}, false, {}},
        {"by process id", 1024, {id}, false, {}},
        {"parameters that cannot be read", 0, {}, true, {}},
    };
    for (const Q& q : rows) {
        SCOPED_TRACE(q.what);
        auto [jobs, ending] = query(q.flag, q.ids, q.garbage);
        EXPECT_EQ(jobs, q.found);
        EXPECT_EQ(ending, 9);
    }
    EXPECT_TRUE(r.logHas("QUERY: Found job " + id + ".\n"));
    EXPECT_TRUE(r.logHas("QUERY: Cannot receive command parameters.\n"));

    // Nothing of the refused notices reached the schedd meanwhile.
    EXPECT_EQ(before, notices.load());
    std::ofstream(cue) << "go";
    fs::remove(cue);
    order->rel_ref("test");
}

TEST(RecoveryRoad, ARecoveryStartersPidThatCannotBeSavedKillsItMailsOnceAndDrains) {
    const std::string mail_dir = "/tmp/recovery-road-mail-" + std::to_string(getpid());
    const std::string cue = "/tmp/recovery-road-cue3-" + std::to_string(getpid());
    fs::remove(cue);
    fs::create_directories(mail_dir);
    {
        Script script("status READY 20\nstatus RUNNING 20\nwait_file " + cue +
                          "\nsignal 9 0\nrecovery wait_file /nonexistent/never\n",
                      2);
        Road r("QUARV_ADMIN = root\n", {"QV_STARTER_SCRIPT=" + script.path, "QV_MAIL_PROGRAM=" QV_MAILDROP_PROGRAM,
                                        "QV_MAILDROP_DIR=" + mail_dir});
        ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
        const std::string id = "schedd32.62.0";
        TestStep t(id, {"node31"}, 238, Dispatched);
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        ASSERT_EQ(1, r.send(order, {"node31"}));
        ASSERT_FALSE(statusesUntil(r.schedd, {Status::STATE_RUNNING}).empty()) << r.log();
        // A real fault: a directory where the status file is.
        fs::remove(r.statusFile(id));
        fs::create_directories(r.statusFile(id));
        std::ofstream(cue) << "go";
        ASSERT_TRUE(r.logHas("JOB_RECOVERY: " + id + " can't to write status file, errno = ")) << r.log();
        const std::string log = r.log();
        const size_t at = log.find("JOB_RECOVERY: Step " + id + ": Starting in recover mode. Starter process id = ");
        ASSERT_NE(at, std::string::npos);
        const int recovery_pid = std::atoi(log.c_str() + log.find("= ", at) + 2);
        ASSERT_GT(recovery_pid, 0);
        // The new starter is killed with 9; its end ends the step.
        EXPECT_TRUE(r.logHas("kill_starter: Sending signal 9 to starter " + std::to_string(recovery_pid) + ".\n"));
        EXPECT_TRUE(r.logHas("Starter " + std::to_string(recovery_pid) + " died on signal 9\n")) << r.log();
        std::vector<SentStatus> last = statusesUntil(r.schedd, {Status::STATE_VACATED, Status::STATE_REJECTED});
        ASSERT_FALSE(last.empty()) << r.log();
        EXPECT_EQ(Status::STATE_VACATED, last.back().state);
        // The node drains.
        EXPECT_TRUE(r.logHas("Got DRAIN command, type = 0.\n")) << r.log();
        order->rel_ref("test");
    }
    int mails = 0;
    for (const auto& e : fs::directory_iterator(mail_dir)) {
        (void)e;
        ++mails;
    }
    EXPECT_EQ(1, mails);
    fs::remove_all(mail_dir);
    fs::remove(cue);
}
