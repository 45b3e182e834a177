#pragma once
// A real Quarv_startd with the starter stand-in, and a test schedd in this
// process: the schedd builds each start order with its own
// ScheddJobStartOrder and sends it as the communique 103; a peer on the
// schedd's address records the failure reports (102) that come back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "StartdNode.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/NetFile.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/HierarchicalCommunique.h"
#include "job/Node.h"
#include "job/StatusFile.h"
#include "schedd/ScheddJobStartOrder.h"
#include "sdo/VectorRoute.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"

namespace roadtest {

namespace fs = std::filesystem;

// One step of a job of the test schedd, on the named machines (one node each).
struct TestStep {
    RkJob* job;
    RkStep* step;
    TestStep(const std::string& id, const std::vector<std::string>& machines, int version, time_t dispatched,
             int initiators = 2) {
        job = new RkJob();
        job->get_ref("test");
        const std::string job_id = id.substr(0, id.rfind('.'));
        job->id(string(job_id.c_str()));
        job->scheddHost(string("schedd32"));
        auto* cred = new Credential;
        cred->uid(0);
        cred->userName(string("root"));
        job->credential(*cred);
        step = new RkStep();
        step->id(string(id.c_str()));
        job->addStep(step);
        step->dispatched(dispatched);
        step->getStepVars().jobClass = "small";
        step->getStepVars().stepCpuLimit.hard = step->getStepVars().stepCpuLimit.soft = 100;
        ScheddMachine::installCreator();
        int index = 0;
        for (const std::string& name : machines) {
            ScheddMachine* m = scheddtest::addMachine(step, name.c_str(), Status::STATE_IDLE);
            m->setVersion(version);
            auto* n = new Node;
            n->name(string(name.c_str()));
            n->setInitiatorCount(initiators);
            n->index(index++);
            UiLink<QvMachine>* link = nullptr;
            n->addMachine(*m, link);
            step->addNode(n);
        }
        step->updateOldestQVVersion();
    }
    ~TestStep() { job->rel_ref("test"); }
};

// The failures of a failure report (102): machine and code.
inline std::vector<std::pair<std::string, int>> failuresOf(const Received& r) {
    std::vector<std::pair<std::string, int>> out;
    HierarchicalCommunique hc(QV_XactIgnore, QV_XactIgnore, 0);
    BodyReader b = r.reader();
    if (!b.read([&](QvStream& s) { return hc.routeHeader(s) && hc.routeFailures(s); })) return out;
    for (int i = 0; i < hc.failedMachines().size(); ++i)
        out.emplace_back(hc.failedMachines()[i].data(), hc.failedCodes()[i]);
    return out;
}

struct Road {
    StartdNode node{31};
    Peer schedd;
    int schedd_port = -1;
    // The schedd's status port (63), on the same address and peer.
    int schedd_status_port = -1;
    std::string exec;

    // prepare, when given, changes the node (its administration file, say)
    // before it starts.
    explicit Road(const std::string& extra = "", const std::vector<std::string>& env = {},
                  const std::function<void(StartdNode&)>& prepare = {}) {
        node.extra_env = env;
        schedd_port = schedd.listenTcp("127.0.0.32");
        schedd_status_port = schedd.listenTcp("127.0.0.32");
        schedd.on(HierarchicalFailureCmd, [](Exchange& x) { x.answer(1); });
        schedd.on(JobStatusCmd, [](Exchange& x) { x.answer(1); });
        // The schedd acknowledges accounting updates (60) too.
        schedd.on(AcctUpdateCmd, [](Exchange& x) { x.answer(1); });
        exec = node.root + "/execute";
        node.write("etc/hosts", node.address + " " + node.name + "\n127.0.0.32 schedd32\n127.0.0.33 node33\n");
        node.config_text += "EXECUTE_DIR = " + exec + "\nSTARTD_DEBUG = 0x20000320040\nSTARTER_LOG = " + node.root +
                            "/log/StarterLog\nSTARTER = " QV_STARTER_PROGRAM "\nMAX_STARTERS = 4\nCLASS = small\n" +
                            "SCHEDD_STREAM_PORT = " + std::to_string(schedd_port) + "\nSCHEDD_STATUS_PORT = " +
                            std::to_string(schedd_status_port) + "\n" + extra;
        // The test process and the node share one cluster secret.
        if (const char* s = getenv(StreamSecurity::SecretFileVariable))
            fs::copy_file(s, node.root + "/etc/secret", fs::copy_options::overwrite_existing);
        setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
        if (prepare) prepare(node);
        node.start({"-f", "-c", node.comm()});
        started = node.waitFor(node.log(), "**          QUARV_STARTD STARTING UP          **") &&
                  node.waitFor(node.log(), "KTB API version");
        // The listeners open after the configuration, the Unix one after the
        // stream port: both are waited for.
        auto listening = [&] { return node.streamPortListens() && node.unixStreamListens(); };
        for (int i = 0; started && i < 600 && !listening(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        started = started && listening();
    }
    // The statuses that end a step are not part of these tests, so the
    // shutdown would wait for the counted starters: the node is killed, and
    // so are the stand-ins it left.
    ~Road() {
        node.stop(SIGKILL);
        for (int pid : starterPids()) kill(pid, SIGKILL);
        unsetenv("QV_HOSTS_FILE");
    }
    std::vector<int> starterPids() const {
        std::vector<int> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(node.root + "/log", ec)) {
            const std::string n = e.path().filename().string();
            if (n.rfind("StarterLog.", 0) == 0) out.push_back(std::atoi(n.c_str() + 11));
        }
        return out;
    }
    bool started = false;

    // The test schedd serves program as every step's spooled copy (the send
    // executable command); before, when given, runs first with the step id.
    void serveProgram(const std::string& program, const std::function<void(const std::string&)>& before = {}) {
        schedd.on(SendExecutableCmd, [program, before](Exchange& x) {
            const std::string step = x.body().readString();
            if (before) before(step);
            const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || !x.answer(1)) {
                if (fd >= 0) close(fd);
                return;
            }
            NetFile f{string(program.c_str())};
            f.sendFile(*x.stream(), fd);
            close(fd);
        });
    }

    // The communique 103 with the order for the top node `to` (level 0),
    // as the schedd's own fan-out writes it; the node's acknowledgement.
    int send(ScheddJobStartOrder* order, const std::vector<std::string>& tree, int level = 0,
             const std::string& came_from = "schedd32", int fanout = 2) {
        auto c = PeerConnection::tcp(node.address.c_str(), node.port, "127.0.0.32");
        if (!c) return -1;
        Outgoing out(HierarchicalMessageCmd);
        out.from(QV_XactSchedd).to(QV_XactStartd).put([&](QvStream& s) {
            int src = QV_XactSchedd, dst = QV_XactStartd, flag = 0;
            string orig("schedd32"), host("schedd32"), from(came_from.c_str());
            int fan = fanout, lvl = level;
            Vector<string> dests(0, 5);
            for (const std::string& t : tree) dests.insert(string(t.c_str()));
            Element* e = order;
            return s.route(src) && s.route(dst) && s.route(flag) && s.route(orig) && s.route(host) &&
                   s.route(from) && s.route(fan) && s.route(lvl) && route_vector(s, dests) && s.route(e);
        });
        if (!c->send(out)) return -1;
        std::optional<int> ack = c->readAck();
        c->endOfTransmission();
        return ack ? *ack : -1;
    }

    std::string log() const { return StartdNode::read(node.log()); }
    bool logHas(const std::string& text, int seconds = 30) const { return node.waitFor(node.log(), text, seconds); }
    std::string statusFile(const std::string& id) const { return exec + "/job_status." + id; }
    // Every starter piece's text, joined.
    std::string starterLogs() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(node.root + "/log", ec))
            if (e.path().filename().string().rfind("StarterLog.", 0) == 0) all += StartdNode::read(e.path().string());
        return all;
    }
    bool starterLogHas(const std::string& text, int seconds = 30) const {
        for (int i = 0; i < seconds * 20; ++i) {
            if (starterLogs().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
};

}  // namespace roadtest
