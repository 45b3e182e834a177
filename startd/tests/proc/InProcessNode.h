#pragma once
// A startd in the test process, configured from files under a temporary
// root, that takes start orders as the communique 103 delivers them here
// and runs their steps with the starter stand-in: the startd's Unix socket
// is served with its command table, and a peer on the schedd's address
// plays the schedd's stream and status ports. Steps the framework decodes
// are counted, so a test sees every one of them destroyed.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/HierarchicalCommunique.h"
#include "job/Job.h"
#include "job/Node.h"
#include "sdo/TypeRegistry.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Peer.h"
#include "startd/Startd.h"
#include "startd/StartdJobStartOrder.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "startd/tests/proc/UnixServer.h"

namespace inproc {

namespace fs = std::filesystem;

inline bool waitFor(const std::function<bool()>& done, int ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Steps made by the framework's decoders, alive now.
inline std::atomic<int> live_steps{0};

class CountedStep : public StartdStep {
public:
    CountedStep() : StartdStep(0) { ++live_steps; }
    ~CountedStep() override { --live_steps; }
    static Context* create() { return new CountedStep; }
};

// A 63 as the peer schedd got it.
struct SentStatus {
    std::string step;
    Status::state_code state = Status::STATE_IDLE;
    std::vector<std::string> messages;
};

inline std::optional<SentStatus> statusOf(const Received& got) {
    BodyReader b = got.reader();
    SentStatus out;
    out.step = b.readString();
    b.readInt();
    // The step's oldest version picks the status's form: from 220 on the
    // fast path, below it the status object.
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

class InProcessNode {
public:
    static constexpr const char* Local = "node85";
    // The schedd's name is new for each node: a machine record keeps the
    // port of its first queue for the life of the process.
    const std::string schedd_name = "schedd86n" + std::to_string(++instances());
    static int& instances() {
        static int n = 0;
        return n;
    }

    // extra: more configuration lines; script: the starters' script.
    explicit InProcessNode(const std::string& extra, const std::string& script) {
        char tmpl[] = "/tmp/qvin_XXXXXX";
        root = mkdtemp(tmpl) ? tmpl : "";
        for (const char* sub : {"c", "x/terminated", "log"}) fs::create_directories(root + "/" + sub);
        exec = root + "/x";
        stream_port = schedd.listenTcp("127.0.0.86");
        status_port = schedd.listenTcp("127.0.0.86");
        schedd.on(JobStatusCmd, [](Exchange& x) { x.answer(1); });
        // The schedd acknowledges accounting updates (60) too.
        schedd.on(AcctUpdateCmd, [](Exchange& x) { x.answer(1); });
        schedd.on(HierarchicalFailureCmd, [](Exchange& x) { x.answer(1); });
        std::ofstream(root + "/hosts") << "127.0.0.85 node85\n127.0.0.86 " << schedd_name << "\n";
        std::ofstream(root + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/Quarv_config\n";
        std::ofstream(root + "/Quarv_config")
            << "ADMIN_FILE = " << root << "/Quarv_admin\nEXECUTE_DIR = " << exec << "\nSTARTER_LOG = " << root
            << "/log/StarterLog\nSTARTD_LOG = " << root
            << "/log/StartdLog\nSTARTD_DEBUG = 0x20000320040\nSTARTER = " QV_STARTER_PROGRAM
            << "\nRELEASEDIR = " << root << "\nSCHEDD_STREAM_PORT = " << stream_port
            << "\nSCHEDD_STATUS_PORT = " << status_port << "\n"
            << extra;
        std::ofstream(root + "/Quarv_admin")
            << "node85: type = machine\n  machine_group = frame1\nframe1: type = machine_group\n";
        std::ofstream(root + "/script") << script;
        ClusterSecret::create((root + "/secret").c_str());
        setenv("QV_MASTER_CFG", (root + "/Quarv.cfg").c_str(), 1);
        setenv("QV_HOSTS_FILE", (root + "/hosts").c_str(), 1);
        setenv(StreamSecurity::SecretFileVariable, (root + "/secret").c_str(), 1);
        setenv("QV_STARTER_SCRIPT", (root + "/script").c_str(), 1);
        HostResolver::setLocalName(Local);
        static std::string comm;
        comm = root + "/c";
        StarterProcess::commDirectory = [] { return string(comm.c_str()); };
        d = std::make_unique<Startd>(1);
        d->verification_needed = false;
        std::vector<std::string> words{"/opt/quarv/bin/Quarv_startd", "-f", "-c", comm};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ok = d->initialize(static_cast<int>(words.size()), argv.data()) == 0 && d->config() == 0;
        // The secret is loaded; starters hold none.
        unsetenv(StreamSecurity::SecretFileVariable);
        if (!ok) return;
        TypeRegistry::install(QV_StepType, &CountedStep::create);
        QvMachine::get_machine(Local)->setVersion(219);
        QvMachine::get_machine(schedd_name.c_str())->setVersion(238);
        server = std::make_unique<UnixServer>(comm + "/startd_unix_stream", *d->commandTable(), true);
        ok = server->ok;
    }
    ~InProcessNode() {
        // Starters still running are ended, and reaped before the table goes.
        if (d) {
            d->Starters.kill_starters(SIGKILL);
            waitFor([&] { return d->Starters.shutdownActiveCount() == 0; }, 20000);
        }
        server.reset();
        schedd.stop();
        d.reset();
        StreamSecurity::reset();
        StartdStep::install();
        QvMachine::schedd_status_port = -1;
        QvMachine::schedd_stream_port = -1;
        unsetenv("QV_STARTER_SCRIPT");
        unsetenv(StreamSecurity::SecretFileVariable);
        unsetenv("QV_HOSTS_FILE");
        unsetenv("QV_MASTER_CFG");
        HostResolver::setLocalName(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    InProcessNode(const InProcessNode&) = delete;
    InProcessNode& operator=(const InProcessNode&) = delete;

    // A start order of one single-task step for this node at version 219
    // (the order carries the job), in the class given.
    StartdJobStartOrder* order(const std::string& id, time_t dispatched, const char* cls = "small",
                                      int prio = 0) {
        auto* job = new Job;
        job->id(string(id.substr(0, id.rfind('.')).c_str()));
        job->scheddHost(string(schedd_name.c_str()));
        auto* cred = new Credential;
        cred->uid(0);
        cred->userName(string("root"));
        job->credential(*cred);
        auto* s = new StartdStep(0);
        s->id(string(id.c_str()));
        s->dispatched(dispatched);
        s->prio(prio);
        s->getStepVars().jobClass = cls;
        s->getStepVars().stepCpuLimit.hard = s->getStepVars().stepCpuLimit.soft = 100;
        job->addStep(s);
        QvMachine* m = QvMachine::get_machine(Local);
        UiLink<QvMachine>* cursor = nullptr;
        s->machineStatus().insert_last(*m, cursor);
        s->machineStatus(*m)->state(Status::STATE_IDLE);
        auto* n = new Node;
        n->name(string(Local));
        n->setInitiatorCount(1);
        UiLink<QvMachine>* link = nullptr;
        n->addMachine(*m, link);
        s->addNode(n);
        auto* o = new StartdJobStartOrder(219);
        o->get_ref("test");
        o->setJob(job);
        o->setStepId(string(id.c_str()));
        return o;
    }

    // Delivers the order here as its communique would; the failures'
    // codes (empty: the start went through or was ignored).
    std::vector<int> deliver(StartdJobStartOrder* o) {
        auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
        hc->get_ref(nullptr);
        hc->addDestination(string(Local));
        hc->data(o);
        hc->process();
        std::vector<int> codes;
        for (int i = 0; i < hc->failedCodes().size(); ++i) codes.push_back(hc->failedCodes()[i]);
        hc->rel_ref(nullptr);
        return codes;
    }

    std::string log() const {
        std::ifstream in(root + "/log/StartdLog");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Every 63 received so far, decoded.
    std::vector<SentStatus> statuses() const {
        std::vector<SentStatus> out;
        for (const Received& r : schedd.received())
            if (r.command == JobStatusCmd)
                if (auto s = statusOf(r)) out.push_back(*s);
        return out;
    }

    std::string root, exec;
    int stream_port = -1, status_port = -1;
    Peer schedd;
    std::unique_ptr<Startd> d;
    std::unique_ptr<UnixServer> server;
    bool ok = false;
};

}  // namespace inproc
