// A startd that starts on an execute directory left by an earlier one:
// the steps are rebuilt from status files written by the real save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "StartdNode.h"
#include "fwork/AllCommands.h"
#include "fwork/StreamSecurity.h"
#include "standins/peer/Peer.h"
#include "job/DispatchUsage.h"
#include "job/Job.h"
#include "job/Status.h"
#include "job/StatusFile.h"
#include "job/UsageFile.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdStep.h"

namespace fs = std::filesystem;

namespace {

// What an earlier startd and its starter left for one running step.
void seedStep(const std::string& dir, const char* id, int starter_pid, int key) {
    Job* job = new Job;
    job->get_ref("seed");
    job->scheddHost(string("sched.example.org"));
    auto* s = new StartdStep(0);
    s->id(string(id));
    job->addStep(s);
    Status status;
    s->status(&status);
    s->className(string("short"));
    s->taskcount(1);
    s->jobKey(key);
    s->uid(0);
    auto* f = new StatusFile(string(id), string(dir.c_str()));
    ASSERT_EQ(StatusFile::STATUS_FILE_OK, f->create());
    s->statusFile(f);
    ASSERT_EQ(0, status.state(Status::STATE_RUNNING));
    ASSERT_EQ(StatusFile::STATUS_FILE_OK, s->saveToFile());
    ASSERT_EQ(0, f->save(StatusFile::STARTER_PID, starter_pid));
    for (auto k : {StatusFile::CHECKPOINTING, StatusFile::CKPT_START_TIME, StatusFile::CKPT_END_TIME,
                   StatusFile::CKPT_RETURN_CODE})
        ASSERT_EQ(0, f->save(k, 0));
    auto* usage = new DispatchUsage;
    s->dispatchUsage(usage);
    auto* uf = new UsageFile(string(dir.c_str()), string(id));
    usage->usageFile(uf);
    ASSERT_EQ(0, uf->fileWrite());
    s->detachFiles();
    s->status(nullptr);
    job->rel_ref("seed");
}

// The step id and state of a 63 to the schedd, when it decodes.
std::optional<std::pair<std::string, Status::state_code>> statusOf(const Received& got) {
    if (got.route != 0x4200003Fu) return std::nullopt;
    BodyReader b = got.reader();
    const std::string step = b.readString();
    b.readInt();
    const int version = b.readInt();
    b.readInt();
    Status fast;
    Element* object = nullptr;
    const bool ok = version >= 220 ? b.read([&](QvStream& s) { return fast.routeFastPath(s) != 0; })
                                   : b.read([&](QvStream& s) { return Element::route_decode(s, object) != 0; });
    Status* st = version >= 220 ? &fast : dynamic_cast<Status*>(object);
    std::optional<std::pair<std::string, Status::state_code>> out;
    if (ok && st != nullptr) out = std::make_pair(step, st->state());
    Element::discard(object);
    return out;
}

TEST(StartdRestart, RebuildsTheStepsOfItsExecuteDirectory) {
    StartdNode node;
    const std::string exec = node.root + "/execute";
    node.config_text += "EXECUTE_DIR = " + exec + "\nSTARTD_DEBUG = 0x120000\nSTARTER_LOG = " + node.root +
                        "/log/StarterLog\n";
    seedStep(exec, "sched.example.org.1.0", 424242, 11);
    seedStep(exec, "sched.example.org.3.0", 434343, 13);
    fs::create_directories(exec + "/sched.example.org.1.0");
    // A status file that cannot be read back.
    std::ofstream(exec + "/job_status.sched.example.org.2.0") << "not a status file at all";
    // One whose records stop short of the whole step, and whose starter is
    // gone.
    {
        StatusFile f(string("sched.example.org.4.0"), string(exec.c_str()));
        ASSERT_EQ(StatusFile::STATUS_FILE_OK, f.create());
        ASSERT_EQ(0, f.save(StatusFile::STATE, static_cast<int>(Status::STATE_RUNNING)));
        ASSERT_EQ(0, f.save(StatusFile::CLASS_NAME, string("short")));
        ASSERT_EQ(0, f.save(StatusFile::SCHEDD_HOST, string("sched.example.org")));
        ASSERT_EQ(0, f.save(StatusFile::STARTER_PID, 454545));
    }
    // Stray entries: a file, a directory and a usage file of no step.
    std::ofstream(exec + "/junk") << "x";
    fs::create_directories(exec + "/stray/deeper");
    std::ofstream(exec + "/job_usage.sched.example.org.9.0") << "x";

    // The two starters still run: each answers the ping that precedes the
    // step's deferred status (a starter that did not would be recovered),
    // and their schedd takes the statuses that follow, so that the
    // shutdown has no status left to wait for.
    std::mutex seen_lock;
    std::string closed_message = "(not read)";
    Peer schedd;
    const int schedd_port = schedd.listenTcp("127.0.0.25");
    const int status_port = schedd.listenTcp("127.0.0.25");
    ASSERT_GT(schedd_port, 0);
    // The closed step's status file is read as its status arrives: the
    // answer lets the startd remove it.
    schedd.on(JobStatusCmd, [&](Exchange& x) {
        auto st = statusOf(x.request());
        if (st && st->first == "sched.example.org.4.0") {
            string text;
            // The file moves into terminated/ while the status travels: look
            // where it was first, so that a move between the two looks finds it.
            for (const std::string& at : {exec + "/job_status.sched.example.org.4.0",
                                          exec + "/terminated/job_status.sched.example.org.4.0"}) {
                StatusFile f(at.c_str());
                if (f.fileExists() == 1 && f.restore(StatusFile::MESSAGE, text) == 0) {
                    // A status sent again after the answer finds the file gone.
                    std::lock_guard<std::mutex> g(seen_lock);
                    closed_message = text.data();
                    break;
                }
            }
        }
        x.answer(1);
    });
    // The test process speaks with the node's cluster secret.
    ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
    node.write("etc/hosts", node.address + " " + node.name + "\n127.0.0.24 rm24\n127.0.0.25 sched.example.org\n");
    node.config_text += "SCHEDD_STREAM_PORT = " + std::to_string(schedd_port) + "\nSCHEDD_STATUS_PORT = " +
                        std::to_string(status_port) + "\n";
    Peer starters[2];
    int n = 0;
    for (int pid : {424242, 434343}) {
        ASSERT_TRUE(starters[n].listenUnix(node.comm() + "/." + std::to_string(pid) + "_startd_sun"));
        starters[n++].on(PingCmd, [](Exchange& x) { x.answer(1); });
    }
    node.start({"-f", "-d", "-c", node.comm()});
    ASSERT_TRUE(node.waitFor(node.log(), "**          QUARV_STARTD STARTING UP          **"))
        << StartdNode::read(node.root + "/stderr");
    ASSERT_TRUE(node.waitFor(node.log(), "Starter Table: \n")) << StartdNode::read(node.log());
    const std::string log = StartdNode::read(node.log());
    for (const char* line : {"StarterPid = 424242, ClientMachine = sched.example.org, user = root, State = 1",
                             "sid = sched.example.org.1.0", "StarterPid = 434343", "sid = sched.example.org.3.0"})
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    // The damaged one is fetched from its starter instead.
    EXPECT_NE(std::string::npos, log.find("StartdStep::fetchJob(): Fetching step sched.example.org.2.0 from its starter")) << log;
    EXPECT_EQ(std::string::npos, log.find("StartdStep::fetchJob(): Fetching step sched.example.org.1.0"));
    // Neither starter answers the fetch: each step is closed as VACATED and
    // the schedd told; the reason is kept in the status file that still
    // takes records.
    EXPECT_NE(std::string::npos,
              log.find("StartdStep::fetchJob(): Fetching step sched.example.org.4.0 from its starter"))
        << log;
    std::map<std::string, Status::state_code> closed;
    while (closed.size() < 2) {
        auto got = schedd.next(JobStatusCmd, 60000);
        ASSERT_TRUE(got) << StartdNode::read(node.log());
        auto st = statusOf(*got);
        if (st && (st->first == "sched.example.org.2.0" || st->first == "sched.example.org.4.0"))
            closed[st->first] = st->second;
    }
    EXPECT_EQ(Status::STATE_VACATED, closed["sched.example.org.2.0"]);
    EXPECT_EQ(Status::STATE_VACATED, closed["sched.example.org.4.0"]);
    {
        std::lock_guard<std::mutex> g(seen_lock);
        EXPECT_EQ("Startd could not read Job Status File or reach the Starter.", closed_message)
            << StartdNode::read(node.log());
    }
    EXPECT_FALSE(fs::exists(exec + "/junk"));
    EXPECT_FALSE(fs::exists(exec + "/stray"));
    EXPECT_FALSE(fs::exists(exec + "/job_usage.sched.example.org.9.0"));
    EXPECT_TRUE(fs::exists(exec + "/sched.example.org.1.0"));
    EXPECT_TRUE(fs::exists(exec + "/job_usage.sched.example.org.1.0"));
    struct stat st{};
    ASSERT_EQ(0, stat((exec + "/terminated").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    // The table is shown before the daemon handles its signals; it listens
    // only after, so a SIGTERM from then on takes the orderly way.
    bool listening = false;
    for (int i = 0; i < 600 && !listening; ++i) {
        listening = node.streamPortListens() && node.unixStreamListens();
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening) << StartdNode::read(node.log());
    // The rebuilt steps' starters answered their pings and count for the
    // shutdown; they never end, so the orderly shutdown waits its full time.
    EXPECT_EQ(0, node.stop(SIGTERM, 180)) << StartdNode::read(node.log());
    // The shutdown empties the prestarted pool.
    EXPECT_NE(std::string::npos, StartdNode::read(node.log()).find(
                                     "cleanPrestarters is called to kill all idle Prestarted Starters.\n"));
}

}  // namespace
