// The master's list of active schedds: the 14 it asks its resource manager
// (a peer playing it, and once the real one), the rotated 15 answers over
// the wire, the replies that leave the list as it was, and the refresh
// timer's back-off and settings.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MasterNode.h"
#include "fwork/AllCommands.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "master/Master.h"
#include "master/ScheddHostTimer.h"
#include "sdo/ArrayElement.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

// A master in a child ends its process while its threads still run, by
// design; under ThreadSanitizer that would be reported as a thread leak and
// change the child's exit code, which is what the case reads.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace {

typedef std::vector<std::string> Names;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string received(int n) {
    std::string line = "Received ";
    (line += std::to_string(n)) += " active schedds from central manager.\n";
    return line;
}

const char* const Unreadable = "Unable to receive active schedd name from central manager.\n";

// A machine stanza of a schedd host, public or not.
std::string scheddStanza(const std::string& name, bool is_public) {
    std::string s = name;
    s += ": type = machine\n  machine_group = frame1\n  schedd_runs_here = true\n  schedd_public = ";
    s += is_public ? "true\n" : "false\n";
    return s;
}

Outgoing::Encoder element(std::function<Element*()> make) {
    return [make](QvStream& s) {
        Element* e = make();
        const bool ok = s.route(e) != 0;
        e->deallocate();
        return ok;
    };
}

// One 15 on a connection of its own: the answer's names, when the record
// held exactly one string array.
std::optional<Names> ask(const MasterNode& node, const char* from) {
    auto c = PeerConnection::tcp(node.name.c_str(), node.port("MASTER_STREAM_PORT"), from);
    if (!c || !c->send(Outgoing(GetScheddListTx).from(QV_XactCommand).to(QV_XactMaster))) return std::nullopt;
    std::optional<BodyReader> r = c->readRecord();
    if (!r) return std::nullopt;
    Element* e = nullptr;
    if (!r->read([&](QvStream& s) { return Element::route_decode(s, e) != 0 && e != nullptr; })) return std::nullopt;
    std::optional<Names> out;
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (a != nullptr && a->item_type() == QV_StringType && r->atEnd()) {
        out.emplace();
        Vector<String>* v = a->strings();
        for (int i = 0; i < v->size(); ++i) out->push_back((*v)[i].data());
    }
    Element::discard(e);
    c->endOfTransmission();
    return out;
}

// What the peer playing the resource manager answers to the next 14.
struct Reply {
    enum Kind { List, HangUp, FloatAmongNames, NoEndingInteger } kind = List;
    Names names;
};

class ResourceManagerPeer {
public:
    explicit ResourceManagerPeer(const MasterNode& node) {
        port_ = peer_.listenTcp(node.address.c_str(), node.port("RESOURCE_MGR_STREAM_PORT"));
        peer_.on(GetActiveScheddsCmd, [this](Exchange& x) { answer(x); });
    }
    bool listening(const MasterNode& node) const { return port_ == node.port("RESOURCE_MGR_STREAM_PORT"); }
    void set(Reply r) {
        std::lock_guard<std::mutex> g(lock_);
        reply_ = std::move(r);
    }
    // Held, the next answer waits until release (bounded).
    void hold() {
        std::lock_guard<std::mutex> g(lock_);
        held_ = true;
    }
    // Answers begun so far (a held one counts while it waits).
    size_t asked() {
        std::lock_guard<std::mutex> g(lock_);
        return asked_;
    }
    bool waitAsked(size_t n) {
        std::unique_lock<std::mutex> g(lock_);
        return released_.wait_for(g, std::chrono::seconds(60), [&] { return asked_ >= n; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(lock_);
            held_ = false;
        }
        released_.notify_all();
    }
    size_t requests() const {
        size_t n = 0;
        for (const Received& r : peer_.received()) n += r.command == GetActiveScheddsCmd;
        return n;
    }
    bool waitRequests(size_t n) { return peer_.waitForCount(n, GetActiveScheddsCmd, 60000); }
    std::vector<Received> received() const { return peer_.received(); }

private:
    void answer(Exchange& x) {
        Reply r;
        {
            std::unique_lock<std::mutex> g(lock_);
            ++asked_;
            released_.notify_all();
            released_.wait_for(g, std::chrono::seconds(120), [this] { return !held_; });
            r = reply_;
        }
        if (r.kind == Reply::HangUp) {
            x.hangUp();
            return;
        }
        Outgoing o = Outgoing::record();
        for (size_t i = 0; i < r.names.size(); ++i) {
            const String name(r.names[i].c_str());
            o.put(element([name] { return Element::allocate_string(name); }));
            if (r.kind == Reply::FloatAmongNames && i == 0) o.put(element([] { return Element::allocate_float(1.5); }));
        }
        if (r.kind != Reply::NoEndingInteger) o.put(element([] { return Element::allocate_int(2); }));
        x.reply(o);
    }

    Peer peer_;
    int port_ = -1;
    std::mutex lock_;
    std::condition_variable released_;
    bool held_ = false;
    size_t asked_ = 0;
    Reply reply_;
};

// A Master in a child process (an exit code per failed check): the timer of
// the active resource manager's node is set and woken at start; a
// reconfiguration that moves the role elsewhere stops it, and one that
// brings it back sets 5,000 ms again. A node that is not the resource
// manager never sets it. First in the file: it forks before the other
// cases have left threads in this process.
TEST(MasterScheddList, TimerAtStartAndReconfiguration) {
    MasterNode node(143);
    node.hosts_extra = "127.0.0.144 slelse144\n";
    node.writeConfiguration();
    const std::string config = node.root + "/etc/Quarv_config";
    const std::string original = MasterNode::read(config);
    auto moveRole = [&](const std::string& host) {
        std::string text = original;
        const std::string from = "RESOURCE_MGR_LIST = " + node.name + "\n";
        text.replace(text.find(from), from.size(), "RESOURCE_MGR_LIST = " + host + "\n");
        std::ofstream(config, std::ios::trunc) << text;
    };
    auto inChild = [&](const std::function<int(Master&)>& body) {
        pid_t p = fork();
        if (p == 0) {
            SignalThread::block_signals();
            setenv("QV_MASTER_CFG", (node.root + "/etc/Quarv.cfg").c_str(), 1);
            setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
            setenv("QV_NODE_NAME", node.name.c_str(), 1);
            setenv("QV_CLUSTER_SECRET_FILE", (node.root + "/etc/secret").c_str(), 1);
            setenv("QV_MAIL_PROGRAM", "/nonexistent/mail", 1);
            if (ProcessQueuedInterrupt::process_manager == nullptr)
                ProcessQueuedInterrupt::process_manager = new ProcessMgr;
            Thread::init_origin_thread();
            Master m(1);
            char a0[] = "Quarv_master", a1[] = "-f";
            char* argv[] = {a0, a1, nullptr};
            if (m.initialize(2, argv) != 0 || m.config() != 0) _exit(10);
            m.set_sigs();
            if (m.startThreads() != 0) _exit(11);
            const int rc = body(m);
            if (rc != 0) _exit(rc);
            m.handleSigterm();
            pause();
        }
        int st = 0;
        while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    };
    auto waitAction = [](Master& m, int n) {
        for (int i = 0; i < 60000; ++i) {
            if (m.theScheddHostTimer.actions() >= n) return true;
            usleep(1000);
        }
        return false;
    };
    EXPECT_EQ(inChild([&](Master& m) {
                  // Woken at start: one action, and the interval backed off.
                  if (!waitAction(m, 1)) return 20;
                  if (m.theScheddHostTimer.get_interval() != ScheddHostTimer::backedOff(5000)) return 21;
                  moveRole("slelse144");
                  m.handleSighup();
                  if (m.RESD_state == 2 || m.theScheddHostTimer.get_interval() != 0) return 22;
                  moveRole(node.name);
                  m.handleSighup();
                  if (m.RESD_state != 2 || m.theScheddHostTimer.get_interval() != 5000) return 23;
                  return 0;
              }),
              0)
        << node.log();
    moveRole("slelse144");
    EXPECT_EQ(inChild([&](Master& m) {
                  if (m.theScheddHostTimer.get_interval() != 0 || m.theScheddHostTimer.actions() != 0) return 30;
                  m.handleSighup();
                  if (m.theScheddHostTimer.get_interval() != 0) return 31;
                  return 0;
              }),
              0)
        << node.log();
    node.stop();
}


// The node of the active resource manager: a peer plays its resource
// manager and asks for the list from another host.
struct ScheddListNode {
    MasterNode node{141};
    const std::string client_address = "127.0.0.142";

    ScheddListNode() {
        node.hosts_extra = client_address + " slclient142\n";
        node.admin_extra = scheddStanza("sla", true) + scheddStanza("slb", true) + scheddStanza("slc", true) +
                           scheddStanza("slm", false) + scheddStanza("sln", false);
        node.keywords["MASTER_DEBUG"] = "0x20000120000";  // D_COMMAND | D_DAEMON | D_FULLDEBUG
        node.writeConfiguration();
        setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
    }
    ~ScheddListNode() { StreamSecurity::reset(); }
    std::optional<Names> ask() { return ::ask(node, client_address.c_str()); }
    // The timer is set to 5,000 ms by a reconfiguration: its request follows.
    void reconfigure() { kill(node.masterPid(), SIGHUP); }
};

TEST(MasterScheddList, RotationAndTheRepliesThatKeepTheList) {
    ScheddListNode n;
    ASSERT_EQ(StreamSecurity::setupDaemon((n.node.root + "/etc/secret").c_str()), 0);
    n.node.start({"-f"});
    // Set and woken at start: the first request goes before anything
    // listens, and a failed request is dropped, not retried.
    std::string dropped = "Transaction 14 through port ";
    (dropped += std::to_string(n.node.port("RESOURCE_MGR_STREAM_PORT"))) += " failed (attempt 1); it is dropped.\n";
    ASSERT_TRUE(MasterNode::waitUntil([&] { return count(n.node.log(), dropped) >= 1; })) << n.node.log();

    ResourceManagerPeer rm(n.node);
    ASSERT_TRUE(rm.listening(n.node));
    // An empty list answers an empty array.
    EXPECT_EQ(n.ask(), Names{});

    const Names ABC{"sla", "slb", "slc"}, BCA{"slb", "slc", "sla"}, CAB{"slc", "sla", "slb"}, AC{"sla", "slc"},
        CA{"slc", "sla"};
    // Each step installs a list (its line counted), or sends a reply that
    // cannot be read (its line counted), or one of no schedd (the request
    // counted), then asks in turn.
    struct Step {
        const char* what;
        Reply reply;
        std::string wait_line;  // empty: wait for the request itself
        std::vector<Names> answers;
    } steps[] = {
        {"public, not public, unknown, public: the unknown left out",
         {Reply::List, {"sla", "slm", "slghost", "slc"}}, received(3), {AC, CA, AC}},
        {"only schedds that are not public", {Reply::List, {"slm", "sln"}}, received(2), {{}, {}}},
        {"all public: the cursor starts at 0 again", {Reply::List, ABC}, received(3), {ABC, BCA, CAB, ABC}},
        {"no schedd", {Reply::List, {}}, "", {}},
        {"the connection closes", {Reply::HangUp, {}}, Unreadable, {BCA}},
        {"a float among the names", {Reply::FloatAmongNames, {"slc", "sla"}}, Unreadable, {CAB}},
        {"no ending integer", {Reply::NoEndingInteger, {"slc"}}, Unreadable, {ABC, BCA}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const size_t lines = s.wait_line.empty() ? 0 : count(n.node.log(), s.wait_line);
        const size_t requests = rm.requests();
        rm.set(s.reply);
        n.reconfigure();
        if (s.wait_line.empty())
            ASSERT_TRUE(rm.waitRequests(requests + 1)) << n.node.log();
        else
            ASSERT_TRUE(MasterNode::waitUntil([&] { return count(n.node.log(), s.wait_line) > lines; }))
                << n.node.log();
        for (const Names& want : s.answers) EXPECT_EQ(n.ask(), want);
    }
    // A resource manager slow to answer holds up no transaction of the
    // master's: a 15 is answered while the 14 waits, and the 14's answer,
    // given after that, is still read.
    {
        const size_t asked = rm.asked();
        const size_t unreadable = count(n.node.log(), Unreadable);
        const size_t installed = count(n.node.log(), received(1));
        rm.set({Reply::List, {"slb"}});
        rm.hold();
        n.reconfigure();
        ASSERT_TRUE(rm.waitAsked(asked + 1)) << n.node.log();
        EXPECT_EQ(n.ask(), CAB);
        rm.release();
        EXPECT_TRUE(MasterNode::waitUntil([&] { return count(n.node.log(), received(1)) > installed; }))
            << n.node.log();
        EXPECT_EQ(count(n.node.log(), Unreadable), unreadable);
        EXPECT_EQ(n.ask(), Names{"slb"});
    }
    // The request is an empty record from the master to the resource manager.
    for (const Received& r : rm.received()) {
        if (r.command != GetActiveScheddsCmd) continue;
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(r.route, OutboundTransAction::makeRouteFlag(QV_XactMaster, QV_XactResd, GetActiveScheddsCmd));
    }
    EXPECT_GE(count(n.node.log(), "@@@ GetScheddListTx\n"), 14u);
    n.node.stop();
}

// The real resource manager under the master: three schedds announce
// themselves (22), two of them public; the master's next request gets all
// three in name order and its answers rotate the public two.
TEST(MasterScheddList, TheRealResourceManagerAnswers) {
    MasterNode node(145);
    const std::vector<std::pair<std::string, std::string>> schedds = {
        {"127.0.0.146", "slra146"}, {"127.0.0.147", "slrb147"}, {"127.0.0.148", "slrc148"}};
    const std::string client = "127.0.0.149";
    node.hosts_extra = client + " slclient149\n";
    for (const auto& [address, host] : schedds) {
        (((node.hosts_extra += address) += " ") += host) += "\n";
        node.admin_extra += scheddStanza(host, host != "slrc148");
    }
    node.keywords["RESOURCE_MGR"] = QV_RESMGR_BIN;
    node.keywords["SPOOL"] = node.root + "/spool";
    std::filesystem::create_directories(node.root + "/spool");
    node.writeConfiguration();
    setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
    ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
    node.start({"-f"});
    for (const auto& [address, host] : schedds) {
        SCOPED_TRACE(host);
        // Until the resource manager listens and gives the schedd its range.
        ASSERT_TRUE(MasterNode::waitUntil([&] {
            auto c = PeerConnection::tcp(node.address.c_str(), node.port("RESOURCE_MGR_STREAM_PORT"), address.c_str(),
                                         10, 1000);
            return c && c->send(Outgoing(ScheddResetCmd).from(QV_XactSchedd).to(QV_XactResd)) && c->readAck() &&
                   c->endOfTransmission();
        })) << node.log() << MasterNode::read(node.root + "/log/ResdLog");
    }
    // The timer's own next request (its back-off from start) brings them.
    ASSERT_TRUE(MasterNode::waitUntil([&] { return count(node.log(), received(3)) >= 1; }, 120)) << node.log();
    EXPECT_EQ(ask(node, client.c_str()), (Names{"slra146", "slrb147"}));
    EXPECT_EQ(ask(node, client.c_str()), (Names{"slrb147", "slra146"}));
    node.stop();
    StreamSecurity::reset();
}

// The timer on its own: each action doubles the interval from 5,000 ms up to
// 600,000 ms, and a new setting starts the back-off again. The actions are
// driven by wakeups; the expectation follows the actions really run.
TEST(MasterScheddList, TimerBackOff) {
    ScheddHostTimer t;
    const std::vector<int> sequence{5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000, 600000};
    // The interval and the actions behind it, read together (the action
    // runs holding the timer's lock, which get_interval takes).
    auto state = [&] {
        for (;;) {
            const int before = t.actions();
            const int ms = t.get_interval();
            if (t.actions() == before) return std::make_pair(before, ms);
        }
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        t.update_interval(ScheddHostTimer::StartInterval);
        const int base = t.actions();
        EXPECT_EQ(state(), std::make_pair(base, 5000));
        while (t.actions() - base < static_cast<int>(sequence.size()) - 1) {
            const int before = t.actions();
            t.wakeup();
            ASSERT_TRUE(MasterNode::waitUntil([&] { return t.actions() > before; }));
            const auto [done, ms] = state();
            const size_t k = static_cast<size_t>(done - base);
            EXPECT_EQ(ms, sequence[std::min(k, sequence.size() - 1)]) << k;
        }
    }
    t.update_interval(0);
    EXPECT_EQ(t.get_interval(), 0);
}

}  // namespace
