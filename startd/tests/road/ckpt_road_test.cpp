// Checkpoint orders (94) and updates (93) through Quarv_startd running a
// real job through the starter stand-in: peers play the schedd (orders in,
// updates out) and the master of the step's launcher host (product orders
// in, updates out).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "RoadNode.h"
#include "UnixClient.h"
#include "api/common/CkptParms.h"
#include "api/common/CkptUpdateData.h"
#include "api/common/CmdAuthentication.h"
#include "api/common/ZelmarCkptParms.h"
#include "api/common/tests/CkptUpdateOf.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "schedd/ScheddJobCmd.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700001300;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitUntil(const std::function<bool()>& done, int seconds = 120) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<std::pair<std::string, int>> statusOf(const Received& got) {
    BodyReader b = got.reader();
    const std::string step = b.readString();
    b.readInt();
    b.readInt();
    b.readInt();
    Status st;
    if (!b.read([&](QvStream& s) { return st.routeFastPath(s) != 0; })) return std::nullopt;
    return std::make_pair(step, static_cast<int>(st.state()));
}

bool statusReaches(Peer& schedd, const std::string& id, Status::state_code state) {
    return waitUntil([&] {
        for (const Received& r : schedd.received()) {
            if (r.command != JobStatusCmd) continue;
            auto st = statusOf(r);
            if (st && st->first == id && st->second == state) return true;
        }
        return false;
    });
}

using ckpttest::Update;
using ckpttest::updateOf;

// A decoded product order at the master.
struct ProductOrder {
    int origin = -1, type = -1, wait = -1, port = 0, admin = -1;
    std::string step, requesting, job, dir, schedd, owner;
    bool credential = false;
    int64_t hard = 0, soft = 0;
};

std::optional<ProductOrder> productOrderOf(const Received& got) {
    ProductOrder o;
    BodyReader b = got.reader();
    bool ok = b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return false;
        auto* z = dynamic_cast<ZelmarCkptParms*>(e);
        if (z != nullptr) {
            o.origin = z->getFlags();
            o.type = z->type;
            o.wait = z->waitOption;
            o.port = z->port;
            o.admin = z->adminCmd;
            o.step = z->stepId.data();
            o.requesting = z->requestingMachine.data();
            o.job = z->jobId.data();
            o.dir = z->ckptDir.data();
            o.schedd = z->scheddHost.data();
            o.credential = z->credential() != nullptr;
            if (z->credential() != nullptr) o.owner = z->credential()->userName().data();
            o.hard = z->ckptTimeLimit2.hard;
            o.soft = z->ckptTimeLimit2.soft;
        }
        Element::discard(e);
        return z != nullptr;
    });
    if (!ok) return std::nullopt;
    return o;
}

// A job that writes its pid where the test reads it, then sleeps.
struct SleepJob {
    std::string work, program, pidfile;
    int pid = -1;
    SleepJob() {
        char tmpl[] = "/tmp/qv-ckpt-XXXXXX";
        work = mkdtemp(tmpl);
        program = work + "/sleeper";
        pidfile = work + "/pid";
        std::ofstream(program) << "#!/bin/sh\necho $$ > " << pidfile << ".tmp\nmv " << pidfile << ".tmp " << pidfile
                               << "\nexec sleep 300\n";
        chmod(program.c_str(), 0755);
    }
    ~SleepJob() {
        if (pid > 1) kill(pid, SIGKILL);
        fs::remove_all(work);
    }
    bool started() {
        if (!waitUntil([&] { return fs::exists(pidfile); })) return false;
        pid = std::atoi(readAll(pidfile).c_str());
        return pid > 1;
    }
};

// The node, its test schedd and the peer playing the master of node33.
// With masterUp false node33's master port refuses connections: the port
// is held bound, but nothing listens on it.
struct CkptRoad {
    Peer master;
    int master_port = -1;
    int held_fd = -1;
    std::unique_ptr<Road> road;
    explicit CkptRoad(bool masterUp = true) {
        if (masterUp) {
            master_port = master.listenTcp("127.0.0.33");
        } else {
            held_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.33", &a.sin_addr);
            socklen_t n = sizeof a;
            if (bind(held_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                getsockname(held_fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
                master_port = ntohs(a.sin_port);
        }
        // D_CKPT (0x200) on beside the road's own categories.
        road = std::make_unique<Road>(
            "MASTER_STREAM_PORT = " + std::to_string(master_port) + "\nSTARTD_DEBUG = 0x20000320240\n",
            std::vector<std::string>{}, [](StartdNode& n) {
                n.admin_text += "small: type = class\n  ckpt_time_limit = 500,400\n";
                // A checkpointable step needs the checkpoint library under
                // the prefix; the measurements read the real /proc and /dev.
                const std::string sys = n.root + "/sys";
                fs::create_directories(sys + "/var/run/quarv/ktb");
                fs::create_directories(sys + "/usr/lib64");
                std::ofstream(sys + "/usr/lib64/libzdcr5.so") << "";
                fs::create_directory_symlink("/proc", sys + "/proc");
                fs::create_directory_symlink("/dev", sys + "/dev");
                n.extra_env.push_back("QV_SYSROOT=" + sys);
            });
    }
    ~CkptRoad() {
        road.reset();
        if (held_fd >= 0) close(held_fd);
    }
    Road& r() { return *road; }
};

struct StepSetup {
    bool product = true;
    bool primary = true;
    Job::step_type kind = Job::BATCH;
};

int startStep(Road& r, const std::string& id, const SleepJob& j, const StepSetup& how) {
    TestStep t(id, {"node31"}, 238, Dispatched);
    StepVars& v = t.step->getStepVars();
    v.executable = j.program.c_str();
    v.initialDir = j.work.c_str();
    // An interval long enough that the startd orders nothing itself.
    v.checkpoint = StepVars::CHECKPOINT_INTERVAL;
    v.ckptInterval = 36000;
    v.ckptDir = "/ckpt/home";
    v.ckptTimeLimit.hard = 300;
    v.ckptTimeLimit.soft = 200;
    if (how.product) {
        v.setFlag(StepVars::STEPVARS_FLAG_ZELMAR_JOB);
        t.step->zelmarJobID(string("4711"));
        t.step->zelmarNvxHostname(string("node33"));
    }
    t.job->stepType(how.kind);
    if (how.primary) {
        // The step's master task runs here: this is its primary node.
        ContextList<Node>::cursor_t c = nullptr;
        Node* node = t.step->nodes().next(c);
        auto* master = new Task(Task::MASTER);
        node->addTask(master);
    }
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    const int ack = r.send(order, {"node31"});
    order->rel_ref("test");
    return ack;
}

struct OrderSetup {
    CkptParms::ckpt_type type = CkptParms::CKPT_AND_CONTINUE;
    CmdType origin = CMD_FROM_SCHEDD;
    int admin = 0;
    int64_t hard = 0, soft = 0;
    bool sealed = true;
    std::string requesting = "schedd32";
};

// One 94 from the schedd's address; the startd answers nothing.
bool sendOrder(Road& r, const std::string& id, const OrderSetup& how) {
    auto* p = new CkptParms(how.origin);
    p->get_ref("test");
    p->stepId = id.c_str();
    p->type = how.type;
    p->waitOption = CkptParms::WAIT;
    p->port = 4242;
    p->adminCmd = how.admin;
    p->ckptTimeLimit.hard = how.hard;
    p->ckptTimeLimit.soft = how.soft;
    p->requestingMachine = how.requesting.c_str();
    p->setCmd(CkptOrderCmd);
    if (how.sealed) enCryptData(p, p->encryptionData());
    auto c = PeerConnection::tcp(r.node.address.c_str(), r.node.port, "127.0.0.32");
    bool ok = c && c->send(Outgoing(CkptOrderCmd).from(QV_XactSchedd).to(QV_XactStartd).put([&](QvStream& s) {
        Element* e = p;
        return s.route(e) != 0;
    }));
    if (c) c->endOfTransmission();
    p->rel_ref("test");
    return ok;
}

// One 93 from the master's address; the answer when one is read for.
struct UpdateReply {
    bool sent = false;
    std::optional<int> ack;
    size_t bytes_after = 0;
};

// The bytes that arrive on fd until the other side closes it (bounded).
size_t bytesUntilClosed(int fd) {
    size_t n = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    return n;
}

// answered: a request's answer is read (else, for a step the startd does
// not know, the bytes that come until the startd ends the connection).
UpdateReply sendUpdate(Road& r, const std::string& id, CkptUpdateData::event_code event, int start, int end = 0,
                       int rc = 0, bool answered = true) {
    auto* u = new CkptUpdateData;
    u->get_ref("test");
    u->stepId = id.c_str();
    u->event = event;
    u->startTime = start;
    u->endTime = end;
    u->returnCode = rc;
    UpdateReply out;
    auto c = PeerConnection::tcp(r.node.address.c_str(), r.node.port, "127.0.0.33");
    out.sent = c && c->send(Outgoing(CkptUpdateCmd).from(QV_XactMaster).to(QV_XactStartd).put([&](QvStream& s) {
        Element* e = u;
        return s.route(e) != 0;
    }));
    if (out.sent && event == CkptUpdateData::CKPT_REQUEST && answered) out.ack = c->readAck();
    if (c) c->endOfTransmission();
    if (out.sent && !answered) out.bytes_after = bytesUntilClosed(c->fd());
    u->rel_ref("test");
    return out;
}

// The next 93 of that event at the schedd for the step (a status report
// may repeat a start meanwhile).
std::optional<Update> nextUpdate(Peer& schedd, const std::string& id, int event) {
    for (;;) {
        std::optional<Received> got = schedd.next(CkptUpdateCmd, 120000);
        if (!got) return std::nullopt;
        std::optional<Update> u = updateOf(*got);
        if (u && u->step == id && u->event == event) return u;
    }
}

// The schedd's 215 for the step through the communique (103) from its
// address; the node's acknowledgement.
int sendCkptStarting(Road& r, const std::string& id, const std::string& dir) {
    auto* cmd = new ScheddJobCmd(string(id.c_str()), CkptStartingJobCmd, Dispatched);
    cmd->get_ref("test");
    cmd->ckptDir(string(dir.c_str()));
    auto c = PeerConnection::tcp(r.node.address.c_str(), r.node.port, "127.0.0.32");
    int ack = -1;
    if (c) {
        Outgoing out(HierarchicalMessageCmd);
        out.from(QV_XactSchedd).to(QV_XactStartd).put([&](QvStream& s) {
            int src = QV_XactSchedd, dst = QV_XactStartd, flag = 0;
            string orig("schedd32"), host("schedd32"), from("schedd32");
            int fan = 2, lvl = 0;
            Vector<string> dests(0, 5);
            dests.insert(string("node31"));
            Element* e = cmd;
            return s.route(src) && s.route(dst) && s.route(flag) && s.route(orig) && s.route(host) &&
                   s.route(from) && s.route(fan) && s.route(lvl) && route_vector(s, dests) && s.route(e);
        });
        if (c->send(out)) {
            std::optional<int> a = c->readAck();
            ack = a ? *a : -1;
        }
        c->endOfTransmission();
    }
    cmd->rel_ref("test");
    return ack;
}

}  // namespace

// A product step's order reaches the master with every field; the updates
// from the master move the step's timers and reach the schedd; refusals
// and a start failure go to the job's schedd.
TEST(CkptRoad, AProductOrderAndItsUpdatesFlowBetweenSchedulerAndMaster) {
    CkptRoad cr;
    Road& r = cr.r();
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    ASSERT_GT(cr.master_port, 0);
    SleepJob j;
    r.serveProgram(j.program);
    const std::string id = "schedd32.90.0";
    ASSERT_EQ(1, startStep(r, id, j, {}));
    ASSERT_TRUE(j.started()) << r.starterLogs() << r.log();
    ASSERT_TRUE(statusReaches(r.schedd, id, Status::STATE_RUNNING)) << r.log();

    // The requesting machine the order names is not where answers go.
    OrderSetup first;
    first.requesting = "elsewhere";
    ASSERT_TRUE(sendOrder(r, id, first));
    std::optional<Received> got = cr.master.next(CkptOrderCmd, 120000);
    ASSERT_TRUE(got) << r.log();
    std::optional<ProductOrder> o = productOrderOf(*got);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->origin, CMD_FROM_SCHEDD);
    EXPECT_EQ(o->type, CkptParms::CKPT_AND_CONTINUE);
    EXPECT_EQ(o->wait, CkptParms::WAIT);
    EXPECT_EQ(o->port, 4242);
    EXPECT_EQ(o->step, id);
    EXPECT_EQ(o->requesting, "node31");
    EXPECT_EQ(o->job, "4711");
    // The start order carries no checkpoint file name: the directory alone.
    EXPECT_EQ(o->dir, "/ckpt/home/");
    EXPECT_EQ(o->schedd, "schedd32");
    EXPECT_TRUE(o->credential);
    EXPECT_EQ(o->owner, "root");
    EXPECT_EQ(o->hard, 300);
    EXPECT_EQ(o->soft, 200);
    EXPECT_TRUE(r.logHas("Send CkptOrder to Quarv_master on node33 for job step " + id + ".\n")) << r.log();
    EXPECT_TRUE(r.logHas("Step " + id + " removed from ckpt interval queue.\n")) << r.log();

    // A second order while the first is pending: refused to the job's schedd.
    ASSERT_TRUE(sendOrder(r, id, {}));
    std::optional<Update> refused = nextUpdate(r.schedd, id, CkptUpdateData::CKPT_START_FAIL);
    ASSERT_TRUE(refused) << r.log();
    EXPECT_EQ(refused->event, CkptUpdateData::CKPT_START_FAIL);
    EXPECT_EQ(refused->from, "node31");
    EXPECT_NE(refused->message.find("Request to checkpoint job step " + id +
                                    " is ignored, a checkpoint is pending or already in progress.\n"),
              std::string::npos)
        << refused->message;
    EXPECT_TRUE(r.logHas(id + " Checkpoint request is ignored, checkpoint already in progess (port = -1, "
                              "checkpointing = 1).\n"))
        << r.log();

    // The start: the limit timers run, the schedd hears it with the
    // wall-clock seconds.
    const int start = static_cast<int>(time(nullptr));
    ASSERT_TRUE(sendUpdate(r, id, CkptUpdateData::CKPT_START, start).sent);
    std::optional<Update> started = nextUpdate(r.schedd, id, CkptUpdateData::CKPT_START);
    ASSERT_TRUE(started) << r.log();
    EXPECT_EQ(started->event, CkptUpdateData::CKPT_START);
    EXPECT_EQ(started->start, start);
    EXPECT_GE(started->wall, 0);
    EXPECT_TRUE(r.logHas(id + " Timer for hard checkpoint time limit started, hard limit = 300.\n")) << r.log();
    EXPECT_TRUE(r.logHas(id + " Timer for soft checkpoint time limit started, soft limit = 200.\n")) << r.log();

    // A request is answered (1: go ahead); it is not forwarded again.
    UpdateReply asked = sendUpdate(r, id, CkptUpdateData::CKPT_REQUEST, start);
    ASSERT_TRUE(asked.sent);
    EXPECT_EQ(asked.ack, std::optional<int>(1));
    EXPECT_TRUE(r.logHas(id + " Sending response (1) for checkpoint request.\n")) << r.log();

    // The end is forwarded as it came.
    ASSERT_TRUE(sendUpdate(r, id, CkptUpdateData::CKPT_END, start, start + 3, 0).sent);
    std::optional<Update> ended = nextUpdate(r.schedd, id, CkptUpdateData::CKPT_END);
    ASSERT_TRUE(ended) << r.log();
    EXPECT_EQ(ended->event, CkptUpdateData::CKPT_END);
    EXPECT_EQ(ended->end, start + 3);
    EXPECT_TRUE(r.logHas("Step " + id + " removed from ckpt hard limit queue.\n")) << r.log();

    // The end cleared the mark: the next order goes to the master again.
    const size_t orders = cr.master.received().size();
    ASSERT_TRUE(sendOrder(r, id, {}));
    ASSERT_TRUE(cr.master.waitForCount(orders + 1, CkptOrderCmd, 120000)) << r.log();
    // Its start fails at the product: the mark goes, the schedd hears it.
    ASSERT_TRUE(sendUpdate(r, id, CkptUpdateData::CKPT_START_FAIL, 0).sent);
    std::optional<Update> failed = nextUpdate(r.schedd, id, CkptUpdateData::CKPT_START_FAIL);
    ASSERT_TRUE(failed) << r.log();
    EXPECT_EQ(failed->event, CkptUpdateData::CKPT_START_FAIL);
    ASSERT_TRUE(sendOrder(r, id, {}));
    ASSERT_TRUE(cr.master.waitForCount(orders + 2, CkptOrderCmd, 120000)) << r.log();

    // While it checkpoints, an abort goes on to the master.
    OrderSetup abort;
    abort.type = CkptParms::CKPT_ABORT;
    ASSERT_TRUE(sendOrder(r, id, abort));
    ASSERT_TRUE(cr.master.waitForCount(orders + 3, CkptOrderCmd, 120000)) << r.log();
    std::optional<ProductOrder> last = productOrderOf(cr.master.received().back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->type, CkptParms::CKPT_ABORT);
}

// Refusals of orders that cannot be carried out, each as a CKPT_START_FAIL
// (or only a log line for an abort); and a non-product step's order only
// marks the step.
TEST(CkptRoad, RefusalsAndAStepOutsideTheProduct) {
    CkptRoad cr;
    Road& r = cr.r();
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    SleepJob j;
    r.serveProgram(j.program);
    const std::string id = "schedd32.91.0";
    StepSetup plain;
    plain.product = false;
    ASSERT_EQ(1, startStep(r, id, j, plain));
    ASSERT_TRUE(j.started()) << r.starterLogs() << r.log();
    ASSERT_TRUE(statusReaches(r.schedd, id, Status::STATE_RUNNING)) << r.log();

    // An abort of a step that does not checkpoint: logged only.
    OrderSetup abort;
    abort.type = CkptParms::CKPT_ABORT;
    ASSERT_TRUE(sendOrder(r, id, abort));
    EXPECT_TRUE(r.logHas(id + " Request to abort checkpoint operation is ignored, job step is not currently "
                              "checkpointing.\n"))
        << r.log();

    // An unknown step: the daemon the order came from hears it.
    ASSERT_TRUE(sendOrder(r, "schedd32.99.0", {}));
    std::optional<Update> unknown = nextUpdate(r.schedd, "schedd32.99.0", CkptUpdateData::CKPT_START_FAIL);
    ASSERT_TRUE(unknown) << r.log();
    EXPECT_EQ(unknown->event, CkptUpdateData::CKPT_START_FAIL);
    EXPECT_NE(unknown->message.find("Request to checkpoint job step schedd32.99.0 is ignored because the job step "
                                    "is not running, current state = <unknown>.\n"),
              std::string::npos)
        << unknown->message;

    // The plain step: marked, its interval stopped, nothing to the master.
    ASSERT_TRUE(sendOrder(r, id, {}));
    EXPECT_TRUE(r.logHas("Step " + id + " removed from ckpt interval queue.\n")) << r.log();
    ASSERT_TRUE(sendOrder(r, id, {}));
    std::optional<Update> pending = nextUpdate(r.schedd, id, CkptUpdateData::CKPT_START_FAIL);
    ASSERT_TRUE(pending) << r.log();
    EXPECT_NE(pending->message.find("a checkpoint is pending or already in progress"), std::string::npos);
    EXPECT_EQ(cr.master.received().size(), 0u);
    EXPECT_EQ(r.log().find("Send CkptOrder to Quarv_master"), std::string::npos);

    // A request for a step the startd does not know: nothing answered.
    UpdateReply asked = sendUpdate(r, "schedd32.98.0", CkptUpdateData::CKPT_REQUEST, 1, 0, 0, false);
    ASSERT_TRUE(asked.sent);
    EXPECT_EQ(asked.bytes_after, 0u);
    EXPECT_TRUE(r.logHas("CKPT: CKPT_REQUEST update for unknown step schedd32.98.0 dropped.\n")) << r.log();

    // Unsealed parameters are refused before the step is looked at.
    OrderSetup bare;
    bare.sealed = false;
    bare.admin = 1;
    ASSERT_TRUE(sendOrder(r, "schedd32.97.0", bare));
    EXPECT_TRUE(r.logHas("refused: the parameters carry no seal.\n")) << r.log();
    EXPECT_EQ(r.log().find("schedd32.97.0 is ignored"), std::string::npos);

    // A suspended step is not running: refused naming its state.
    {
        auto c = PeerConnection::tcp(r.node.address.c_str(), r.node.port, "127.0.0.33");
        ASSERT_TRUE(c && c->send(Outgoing(SuspendCmd).from(QV_XactMaster).to(QV_XactStartd)));
        c->endOfTransmission();
    }
    ASSERT_TRUE(statusReaches(r.schedd, id, Status::STATE_SUSPENDED)) << r.log();
    ASSERT_TRUE(sendOrder(r, id, {}));
    std::optional<Update> suspended = nextUpdate(r.schedd, id, CkptUpdateData::CKPT_START_FAIL);
    ASSERT_TRUE(suspended) << r.log();
    EXPECT_NE(suspended->message.find("Request to checkpoint job step " + id + " is ignored because the job step is "
                                      "not running, current state = " +
                                      Status::stateName(Status::STATE_SUSPENDED) + ".\n"),
              std::string::npos)
        << suspended->message;
}

// The step's current checkpoint time limit of an accepted order, as the
// product order carries it: an administrator's nonzero values replace the
// step's, a user's only within the class's "ckpt_time_limit = 500,400".
TEST(CkptRoad, TheOrdersTimeLimitsWithinTheClass) {
    CkptRoad cr;
    Road& r = cr.r();
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    SleepJob j;
    r.serveProgram(j.program);
    const std::string id = "schedd32.92.0";
    ASSERT_EQ(1, startStep(r, id, j, {}));
    ASSERT_TRUE(j.started()) << r.starterLogs() << r.log();
    ASSERT_TRUE(statusReaches(r.schedd, id, Status::STATE_RUNNING)) << r.log();
    struct Case {
        const char* what;
        CmdType origin;
        int admin;
        int64_t hard, soft;
        int64_t want_hard, want_soft;
    } cases[] = {
        {"administrator: soft 0 keeps the step's", CMD_FROM_USER, 1, 600, 0, 600, 200},
        {"administrator beyond the class", CMD_FROM_USER, 1, 900, 800, 900, 800},
        {"user above the class's hard limit", CMD_FROM_USER, 0, 600, 350, 300, 350},
        {"user within the class", CMD_FROM_USER, 0, 450, 0, 450, 200},
        {"user above both", CMD_FROM_USER, 0, 700, 450, 300, 200},
    };
    size_t orders = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrderSetup how;
        how.origin = c.origin;
        how.admin = c.admin;
        how.hard = c.hard;
        how.soft = c.soft;
        ASSERT_TRUE(sendOrder(r, id, how));
        ASSERT_TRUE(cr.master.waitForCount(++orders, CkptOrderCmd, 120000)) << r.log();
        std::optional<ProductOrder> o = productOrderOf(cr.master.received().back());
        ASSERT_TRUE(o);
        EXPECT_EQ(o->hard, c.want_hard);
        EXPECT_EQ(o->soft, c.want_soft);
        EXPECT_EQ(o->admin, c.admin);
        // The product refuses to start: the mark goes for the next case.
        ASSERT_TRUE(sendUpdate(r, id, CkptUpdateData::CKPT_START_FAIL, 0).sent);
        std::optional<Update> failed = nextUpdate(r.schedd, id, CkptUpdateData::CKPT_START_FAIL);
        ASSERT_TRUE(failed) << r.log();
    }
}

// A master that cannot be reached: after the retries the job's schedd hears
// 2512-839 naming the starter, and the step's mark is gone, so the next
// order is passed on again instead of being refused as pending. On a node
// other than the primary one a checkpoint's end only moves the timers.
TEST(CkptRoad, AnUnreachableMasterClearsTheMark) {
    CkptRoad cr(false);
    Road& r = cr.r();
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    ASSERT_GT(cr.master_port, 0);
    SleepJob j;
    r.serveProgram(j.program);
    const std::string id = "schedd32.93.0";
    StepSetup other;
    other.primary = false;
    ASSERT_EQ(1, startStep(r, id, j, other));
    ASSERT_TRUE(j.started()) << r.starterLogs() << r.log();
    ASSERT_TRUE(statusReaches(r.schedd, id, Status::STATE_RUNNING)) << r.log();

    ASSERT_TRUE(sendOrder(r, id, {}));
    std::optional<Update> failed = nextUpdate(r.schedd, id, CkptUpdateData::CKPT_START_FAIL);
    ASSERT_TRUE(failed) << r.log();
    EXPECT_EQ(failed->event, CkptUpdateData::CKPT_START_FAIL);
    EXPECT_NE(failed->message.find("2512-839 Request to checkpoint job step " + id +
                                   " failed because the checkpoint order cannot be sent to the Starter on node "
                                   "node31.\n"),
              std::string::npos)
        << failed->message;
    ASSERT_TRUE(sendOrder(r, id, {}));
    EXPECT_TRUE(waitUntil([&] {
        return Road::count(r.log(), "Send CkptOrder to Quarv_master on node33 for job step " + id + ".\n") == 2;
    })) << r.log();
    EXPECT_EQ(r.log().find("checkpoint already in progess"), std::string::npos);

    // Not the primary node: a start and an end only move the timers.
    const int start = static_cast<int>(time(nullptr));
    ASSERT_TRUE(sendUpdate(r, id, CkptUpdateData::CKPT_START, start).sent);
    ASSERT_TRUE(r.logHas(id + " Timer for hard checkpoint time limit started")) << r.log();
    ASSERT_TRUE(sendUpdate(r, id, CkptUpdateData::CKPT_END, start, start + 1).sent);
    ASSERT_TRUE(r.logHas("Step " + id + " removed from ckpt hard limit queue.\n")) << r.log();
    for (const Received& got : r.schedd.received()) {
        if (got.command != CkptUpdateCmd) continue;
        std::optional<Update> u = updateOf(got);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->event, CkptUpdateData::CKPT_START_FAIL);
    }
}

// 94 and 93 come from daemons only: a user of the node is refused before
// either is read.
TEST(CkptRoad, AUserCannotOrderOrUpdateACheckpoint) {
    CkptRoad cr;
    Road& r = cr.r();
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    std::filesystem::permissions(r.node.root, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    const std::string path = r.node.comm() + "/startd_unix_stream";
    for (int command : {CkptOrderCmd, CkptUpdateCmd}) {
        SCOPED_TRACE(command);
        unixclient::Seen seen = unixclient::talkAs(65534, path, command, "schedd32.94.0", 1);
        EXPECT_TRUE(seen.ints.empty());
        EXPECT_TRUE(r.logHas("command " + std::to_string(command) + " is for daemons only and user nobody sent it"))
            << r.log();
    }
    EXPECT_EQ(r.log().find("@@@ CkptOrder"), std::string::npos);
}

// The schedd sends its order to the first machine and its 215 to every
// machine on two connections: whichever comes first, the order is taken and
// reaches the master, and only a second order is refused as pending.
TEST(CkptRoad, TheOrderAndItsAnnouncementInEitherOrder) {
    CkptRoad cr;
    Road& r = cr.r();
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    SleepJob j;
    r.serveProgram(j.program);
    const std::string id = "schedd32.95.0";
    ASSERT_EQ(1, startStep(r, id, j, {}));
    ASSERT_TRUE(j.started()) << r.starterLogs() << r.log();
    ASSERT_TRUE(statusReaches(r.schedd, id, Status::STATE_RUNNING)) << r.log();
    struct Case {
        const char* what;
        bool announcementFirst;
        const char* dir;
    } cases[] = {
        {"the 215 first", true, "/ckpt/home/ckpt_0"},
        {"the order first", false, "/ckpt/home/ckpt_1"},
    };
    size_t orders = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string announced = "H_CKPT_START: Step " + id + " is checkpointing into " + c.dir + ".\n";
        if (c.announcementFirst) {
            ASSERT_EQ(1, sendCkptStarting(r, id, c.dir));
            ASSERT_TRUE(r.logHas(announced, 120)) << r.log();
        }
        ASSERT_TRUE(sendOrder(r, id, {}));
        ASSERT_TRUE(cr.master.waitForCount(++orders, CkptOrderCmd, 120000)) << r.log();
        std::optional<ProductOrder> o = productOrderOf(cr.master.received().back());
        ASSERT_TRUE(o);
        EXPECT_EQ(o->step, id);
        if (!c.announcementFirst) {
            ASSERT_EQ(1, sendCkptStarting(r, id, c.dir));
            ASSERT_TRUE(r.logHas(announced, 120)) << r.log();
        }
        // Either way the checkpoint is now pending: another order is not.
        ASSERT_TRUE(sendOrder(r, id, {}));
        std::optional<Update> refused = nextUpdate(r.schedd, id, CkptUpdateData::CKPT_START_FAIL);
        ASSERT_TRUE(refused) << r.log();
        EXPECT_NE(refused->message.find("Request to checkpoint job step " + id +
                                        " is ignored, a checkpoint is pending or already in progress.\n"),
                  std::string::npos)
            << refused->message;
        EXPECT_EQ(cr.master.received().size(), orders);
        // The product's start fails: the mark goes for the next case.
        ASSERT_TRUE(sendUpdate(r, id, CkptUpdateData::CKPT_START_FAIL, 0).sent);
        std::optional<Update> failed = nextUpdate(r.schedd, id, CkptUpdateData::CKPT_START_FAIL);
        ASSERT_TRUE(failed) << r.log();
        EXPECT_EQ(failed->message.find("is ignored"), std::string::npos) << failed->message;
    }
}
