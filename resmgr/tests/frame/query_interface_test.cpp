// The commands' query interface against the resource manager: the daemon
// runs in a child process of the test (its trees and machine records filled
// there), the test is the command. Each query type's objects come back
// whole or with only the attributes named; a stopped daemon is a
// communication failure; requests the interface cannot send fail before
// anything goes.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/QueryParms.h"
#include "api/common/QvrQuery.h"
#include "api/common/QvrQueryObject.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "fwork/AllCommands.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/JobSummary.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrStep.h"
#include "resmgr/tests/frame/QueryDaemonChild.h"
#include "resmgr/tests/frame/QueryInterfaceKit.h"
#include "sdo/stream/NetRecordStream.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "util/QvError.h"
#include "util/testing/TestPort.h"

namespace {

using namespace qikit;

// What one query brought back.
struct Result {
    // The first values mean that a step was not reached: ask() sets rc with its first call, and
    // reads the ending only after the data came. The objects belong to the query and are gone
    // after freeQuery().
    int rc = -100;
    std::string why;
    std::vector<Context*> objects;
    int ending = -1;
};

// Gives each test a directory of its own with a complete small configuration. A test then starts
// the daemon in a child or plays it with a Peer, opens a handle, and runs queries through ask(),
// with freeQuery() after each one. TearDown stops the daemon before the directory goes.
class QueryInterface : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it has to be writable memory and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qv-qapi-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // A user's process reads the configuration and reaches the service.
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        std::filesystem::create_directories(root_ + "/comm");
        ASSERT_EQ(chmod((root_ + "/comm").c_str(), 0755), 0);
        port_ = qvtest::freePortBelowEphemeral(DaemonAddress);
        // Maps the test's host names to loopback addresses, so neither process depends on the name
        // service of the machine the test runs on.
        write("hosts", std::string(DaemonAddress) + " " + DaemonNode + "\n127.0.0.1 " + ClientNode + "\n");
        write("Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + root_ + "/Quarv_config\n");
        write("Quarv_config", "ADMIN_FILE = " + root_ + "/Quarv_admin\nCOMM = " + root_ +
                                  "/comm\nRESOURCE_MGR_HOST = " + DaemonNode +
                                  "\nRESOURCE_MGR_STREAM_PORT = " + std::to_string(port_) + "\n");
        write("Quarv_admin", admin());
        // These variables lead to the files above. They belong to the whole process, so TearDown
        // unsets them and no later test reads a directory that is gone.
        setenv("QV_HOSTS_FILE", (root_ + "/hosts").c_str(), 1);
        setenv("QV_MASTER_CFG", (root_ + "/Quarv.cfg").c_str(), 1);
    }
    void TearDown() override {
        daemon_.stop();
        // Null when the test never opened a handle or freed it itself. Otherwise freeing it here
        // is a check of its own, since it must return 0.
        if (handle_ != nullptr) {
            QvError* err = nullptr;
            EXPECT_EQ(qvr_free_resmgr(&handle_, &err), 0);
            delete err;
        }
        unsetenv("QV_MASTER_CFG");
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove_all(root_);
    }

    void write(const std::string& name, const std::string& text) {
        const std::string path = root_ + "/" + name;
        // The stream is a temporary that is closed at the end of this statement, so the text is on
        // disk before the mode changes.
        std::ofstream(path, std::ios::trunc) << text;
        // Readable by others, because one test sends its query from a process that has given up
        // root.
        chmod(path.c_str(), 0644);
    }

    void startDaemon(const std::string& scenario = "none", const std::vector<std::string>& admins = {}) {
        // The daemon's log is read and shown only when the start fails.
        ASSERT_TRUE(daemon_.start(QV_QUERY_DAEMON_BIN, port_, root_ + "/comm", scenario, admins, root_ + "/daemon.log"))
            << ReadLog(root_ + "/daemon.log");
    }
    static std::string ReadLog(const std::string& path) {
        // A file that cannot be opened gives an empty text and no failure of its own, so this can
        // be used inside a message.
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void open() {
        QvError* err = nullptr;
        ASSERT_EQ(qvr_init_resmgr(QVR_RESMGR_INTERFACE_VERSION, &handle_, &err), 0);
        ASSERT_EQ(err, nullptr);
    }

    // Sets up and sends one query; the objects stay the query's until free.
    Result ask(int type, std::vector<qvr_query_filter> filters, const std::vector<int>& attributes = {}) {
        // Goes through set, attributes and get, and stops at the first that fails, with its code
        // and text in the result. The query lands in query_, so the one before has to be freed
        // first or the pointer to it is lost.
        Result r;
        QvError* err = nullptr;
        // Without filters the array pointer is null and the count 0, as a command without options
        // would pass it.
        r.rc = qvr_query_set(handle_, &query_, type, static_cast<int>(filters.size()),
                             filters.empty() ? nullptr : filters.data(), &err);
        if (r.rc != 0) {
            r.why = explain(err);
            return r;
        }
        if (!attributes.empty()) {
            r.rc = qvr_query_set_attributes(handle_, query_, static_cast<int>(attributes.size()), attributes.data(),
                                            &err);
            if (r.rc != 0) {
                r.why = explain(err);
                return r;
            }
        }
        // Starts as a pointer that is not null. The check in the failure branch then shows that
        // the call itself set it to null.
        void** objects = reinterpret_cast<void**>(1);
        r.rc = qvr_query_get_data(handle_, query_, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err);
        // Taken before the result is looked at, so the error object is freed on both ways out.
        r.why = explain(err);
        if (r.rc == 0) {
            // The array ends with a null entry. The array pointer itself may be null too, when the
            // query found nothing.
            for (void** o = objects; o != nullptr && *o != nullptr; ++o) r.objects.push_back(static_cast<Context*>(*o));
            // A void pointer may only be cast back to the type it was made from, so the cast goes
            // through ReturnData first and then down to the query object.
            r.ending = static_cast<QvrQueryObject*>(static_cast<ReturnData*>(query_))->endingInteger();
        } else {
            EXPECT_EQ(objects, nullptr) << "no partial list";
        }
        return r;
    }
    void freeQuery() {
        // Nothing to do when setting the query up failed, since a failed set leaves a null query.
        if (query_ == nullptr) return;
        QvError* err = nullptr;
        EXPECT_EQ(qvr_query_free_data(handle_, &query_, &err), 0);
        EXPECT_EQ(query_, nullptr);
        delete err;
    }
    // Frees the error object and returns its text, or an empty text when there was no error. It
    // can be called once for each error, and the caller's pointer must not be used afterwards.
    static std::string explain(QvError* err) {
        if (err == nullptr) return "";
        std::string text = err->message().data();
        delete err;
        return text;
    }

    std::string root_;
    int port_ = 0;
    DaemonChild daemon_;
    void* handle_ = nullptr;
    void* query_ = nullptr;
};

// Each object as a line: its kind, its name and what tells it apart.
std::vector<std::string> namesOf(const std::vector<Context*>& objects) {
    // The casts are tried one after another, and the first kind that fits gives the line. Lists
    // are compared as they came, so the order of the answer is part of what the tests check.
    std::vector<std::string> out;
    for (Context* c : objects) {
        std::string text;
        if (auto* j = dynamic_cast<Job*>(c)) {
            text = j->id().data();
            JobStep::cursor_t link = nullptr;
            // The steps follow the job's id on the same line. A job whose steps were not sent is
            // therefore just its id, which is how the attribute test tells the two apart.
            for (Step* s = j->getFirstJobStep(link); s != nullptr; s = j->getNextJobStep(link)) {
                text += " ";
                text += s->id().data();
            }
        } else if (auto* s = dynamic_cast<JobSummary*>(c)) {
            // The overall summary has an empty name, so its line has two blanks: "summary  r1 w2".
            text = "summary ";
            text += s->get_name().data();
            text += " r";
            text += std::to_string(s->get_running_count());
            text += " w";
            text += std::to_string(s->get_waiting_count());
        } else if (auto* m = dynamic_cast<QvMachine*>(c)) {
            text = "machine ";
            text += m->name().data();
        } else if (auto* g = dynamic_cast<QvMachineGroup*>(c)) {
            text = "group ";
            text += g->getMyName().data();
        } else if (auto* r = dynamic_cast<QvRegion*>(c)) {
            string n;
            r->get_name(n);
            text = "region ";
            text += n.data();
        } else if (auto* cl = dynamic_cast<QvCluster*>(c)) {
            text = "cluster ";
            text += cl->get_resource_manager().data();
        } else {
            // A kind not known here still gives a line, so it shows up as a difference and is not
            // dropped silently.
            text = "?";
        }
        out.push_back(text);
    }
    return out;
}

// The filters take arrays of char pointers that are not const. The cast is good only as long as
// nobody writes through them, since the words are literals.
char* word(const char* w) { return const_cast<char*>(w); }

TEST_F(QueryInterface, EachQueryTypeReturnsTheObjectsOfItsCommand) {
    startDaemon("jobs");
    open();
    char* hosts[] = {word("qi-a2"), word("qi-a3"), nullptr};
    char* others[] = {word("others"), nullptr};
    char* group_hosts[] = {word("qi-a1"), nullptr};
    char* users[] = {word("bob"), nullptr};
    char* steps[] = {word("qia.1.1"), nullptr};
    char* jobs[] = {word("qia.1"), nullptr};
    char* schedds[] = {word("qib"), nullptr};
    // The daemon's data stays the same, so the rows can be checked against each other. The overall
    // summary r1 w2 is alice's r1 w1 plus bob's r0 w1, and likewise c1 plus c2. A filter by step
    // returns the job with only that step: qia.1 comes with qia.1.1 and without qia.1.0. The
    // regions come as zr, ar, so they are not sorted by name.
    const struct {
        const char* what;
        int type;
        std::vector<qvr_query_filter> filters;
        std::vector<std::string> expected;
    } cases[] = {
        {"jobs, all", QVR_JOBS_QUERY, {}, {"qia.1 qia.1.0 qia.1.1", "qib.2 qib.2.0"}},
        {"jobs by user", QVR_JOBS_QUERY, {{QVR_QUERY_USER, users}}, {"qib.2 qib.2.0"}},
        {"jobs by step", QVR_JOBS_QUERY, {{QVR_QUERY_STEPID, steps}}, {"qia.1 qia.1.1"}},
        {"jobs by id", QVR_JOBS_QUERY, {{QVR_QUERY_JOBID, jobs}}, {"qia.1 qia.1.0 qia.1.1"}},
        {"jobs by schedd host", QVR_JOBS_QUERY, {{QVR_QUERY_HOST, schedds}}, {"qib.2 qib.2.0"}},
        {"jobs, medium", QVR_JOBS_QUERY, {{QVR_QUERY_MEDIUM, nullptr}}, {"qia.1 qia.1.0 qia.1.1", "qib.2 qib.2.0"}},
        {"summary, all", QVR_JOBQ_SUMMARY_QUERY, {}, {"summary  r1 w2"}},
        {"summary by user", QVR_JOBQ_SUMMARY_QUERY, {{QVR_QUERY_USER, nullptr}},
         {"summary alice r1 w1", "summary bob r0 w1"}},
        {"summary by class", QVR_JOBQ_SUMMARY_QUERY, {{QVR_QUERY_CLASS, nullptr}},
         {"summary c1 r1 w1", "summary c2 r0 w1"}},
        {"machines, all", QVR_MACHINES_QUERY, {}, {"machine qi-a1", "machine qi-a2", "machine qi-o1"}},
        {"machines by host, one never reported", QVR_MACHINES_QUERY, {{QVR_QUERY_HOST, hosts}}, {"machine qi-a2"}},
        {"machines, others", QVR_MACHINES_QUERY, {{QVR_QUERY_HOST, others}}, {"machine qi-o1"}},
        {"machine groups, all", QVR_MACHINE_GROUP_QUERY, {}, {"group qi-g1"}},
        {"machine group of a machine", QVR_MACHINE_GROUP_QUERY, {{QVR_QUERY_HOST, group_hosts}}, {"group qi-g1"}},
        {"cluster", QVR_CLUSTER_QUERY, {}, {std::string("cluster ") + DaemonNode}},
        {"regions in the cluster's order", QVR_REGIONS_QUERY, {}, {"region zr", "region ar"}},
        {"across supernodes: machines", QVR_ACROSS_SUPERNODE_QUERY, {},
         {"machine qi-a1", "machine qi-a2", "machine qi-o1"}},
        {"supernode: machines", QVR_SUPERNODE_QUERY, {}, {"machine qi-a1", "machine qi-a2", "machine qi-o1"}},
        {"energy, awareness off: nothing", QVR_CLUSTER_QUERY, {{QVR_QUERY_ENERGY, nullptr}}, {}},
        {"capping, awareness off: nothing", QVR_CLUSTER_QUERY, {{QVR_QUERY_CAPPING, nullptr}}, {}},
        {"energy tags, awareness off: nothing", QVR_ENERGYTAG_QUERY, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = ask(c.type, c.filters);
        // The last three rows also expect success here: with energy awareness off the answer is an
        // empty list and not an error.
        ASSERT_EQ(r.rc, 0) << r.why;
        EXPECT_EQ(namesOf(r.objects), c.expected);
        EXPECT_EQ(r.ending, 0) << "root is no administrator here";
        // Has to come before the next ask(), which overwrites query_.
        freeQuery();
    }
}

TEST_F(QueryInterface, AQueryNamingAttributesGetsOnlyThose) {
    startDaemon("jobs");
    open();
    // Only the job's id: its steps stay home.
    Result jobs = ask(QVR_JOBS_QUERY, {}, {QV_VarJobId});
    ASSERT_EQ(jobs.rc, 0) << jobs.why;
    EXPECT_EQ(namesOf(jobs.objects), (std::vector<std::string>{"qia.1", "qib.2"}));
    freeQuery();
    // The same query without attributes, on the same handle, brings the steps again. The choice of
    // attributes belongs to one query and does not stay with the handle.
    Result whole = ask(QVR_JOBS_QUERY, {});
    ASSERT_EQ(whole.rc, 0) << whole.why;
    EXPECT_EQ(namesOf(whole.objects), (std::vector<std::string>{"qia.1 qia.1.0 qia.1.1", "qib.2 qib.2.0"}));
    freeQuery();
}

// What each query type and filter puts on the wire, as a peer playing the
// daemon reads it: the command, the flag word, the lists, the attributes,
// and the sender's identity (sealed: the process holds the cluster secret).
TEST_F(QueryInterface, EachQueryGoesWithItsCommandFlagsAndLists) {
    // What the peer decoded from one request. The -1 values show that nothing arrived, since a
    // flag word or user id of 0 is a valid answer in this test.
    struct Seen {
        int command = -1;
        int flag = -1;
        std::vector<std::string> hosts, users, jobs, steps, classes, groups, tags;
        std::vector<int> specs;
        std::string name;
        int uid = -1;
        bool sealed = false;
    };
    auto names = [](const Vector<string>& v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].data());
        return out;
    };
    Seen seen;
    // Guards seen, which the peer's handler writes and the test reads. Both are declared before
    // the peer, so they outlive it if an assertion leaves the test early.
    std::mutex lock;
    Peer peer;
    ASSERT_EQ(peer.listenTcp(DaemonAddress, port_), port_);
    // The integer 0 that closes an answer. The element is allocated for the one write and given
    // back at once.
    auto ending = [](QvStream& s) {
        Element* e = Element::allocate_int(0);
        const int ok = s.route(e);
        e->deallocate();
        return ok != 0;
    };
    auto handler = [&](Exchange& x) {
        // Filled apart and copied into seen under the lock before the reply goes out. When ask()
        // returns in the test, the request is therefore already recorded.
        Seen got;
        got.command = x.request().command;
        x.body().read([&](QvStream& s) {
            // The decoder gets a pointer to this existing object and fills it in place. If that
            // fails, the record keeps its first values and the checks on the flag fail.
            QueryParms p(CMD_FROM_USER);
            Element* e = &p;
            if (!Element::route_decode(s, e)) return false;
            got.flag = p.getFlag();
            got.hosts = names(p.hostList);
            got.users = names(p.userList);
            got.jobs = names(p.jobList);
            got.steps = names(p.stepList);
            got.classes = names(p.classList);
            got.groups = names(p.groupList);
            got.tags = names(p.energyTagList);
            for (int i = 0; i < p.specList.size(); ++i) got.specs.push_back(p.specList[i]);
            got.name = p.getName().data();
            got.uid = static_cast<int>(p.getUid());
            got.sealed = p.encryptionData().size() > 0;
            return true;
        });
        {
            std::lock_guard<std::mutex> g(lock);
            seen = got;
        }
        // The answers differ in shape. Machines and machine groups have three integers before the
        // ending: the second is the number of machines and the third the number of groups. The
        // energy tags have one integer. The other commands send their objects straight up to the
        // ending. With all counts 0 every query succeeds with an empty list.
        if (got.command == QueryMachinesCmd || got.command == QueryMachineGroupCmd)
            x.reply(Outgoing::record().putInt(0).putInt(0).putInt(0).put(ending));
        else if (got.command == QueryEnergyTagCmd)
            x.reply(Outgoing::record().putInt(0).put(ending));
        else
            x.reply(Outgoing::record().put(ending));
    };
    for (int command : {QueryJobsCmd, QueryJobQueueSummaryCmd, QueryMachinesCmd, QueryMachineGroupCmd,
                        QueryClustersCmd, QueryRegionsCmd, QueryEnergyTagCmd})
        peer.on(command, handler);
    open();
    char* hosts[] = {word("qi-a1"), word("others"), nullptr};
    char* users[] = {word("alice"), word("bob"), nullptr};
    char* jobs[] = {word("qia.1"), nullptr};
    char* steps[] = {word("qib.2.0"), word("qia.1.1"), nullptr};
    typedef std::vector<std::string> W;
    // Not every filter has a flag bit. Job and step ids travel only as lists, so that row has flag
    // 0, while a query without filters has QUERY_ALL. A host filter without values still sets
    // QUERY_HOST. In the summary the filter only chooses the grouping: alice and bob are given but
    // not sent. Naming attributes changes the specs and leaves the flag alone.
    const struct {
        const char* what;
        int type;
        std::vector<qvr_query_filter> filters;
        std::vector<int> attributes;
        int command;
        int flag;
        W hosts, users, jobs, steps;
    } cases[] = {
        {"jobs, no filter", QVR_JOBS_QUERY, {}, {}, QueryJobsCmd, QUERY_ALL, {}, {}, {}, {}},
        {"jobs by id and step", QVR_JOBS_QUERY, {{QVR_QUERY_JOBID, jobs}, {QVR_QUERY_STEPID, steps}}, {},
         QueryJobsCmd, 0, {}, {}, {"qia.1"}, {"qib.2.0", "qia.1.1"}},
        {"jobs by host and user, medium", QVR_JOBS_QUERY,
         {{QVR_QUERY_HOST, hosts}, {QVR_QUERY_USER, users}, {QVR_QUERY_MEDIUM, nullptr}}, {}, QueryJobsCmd,
         QUERY_HOST | QUERY_USER | QUERY_MEDIUM, {"qi-a1", "others"}, {"alice", "bob"}, {}, {}},
        {"jobs by host, an empty list", QVR_JOBS_QUERY, {{QVR_QUERY_HOST, nullptr}}, {}, QueryJobsCmd, QUERY_HOST,
         {}, {}, {}, {}},
        {"jobs naming attributes", QVR_JOBS_QUERY, {}, {QV_VarJobId, QV_VarJobName}, QueryJobsCmd, QUERY_ALL, {},
         {}, {}, {}},
        {"summary, total", QVR_JOBQ_SUMMARY_QUERY, {}, {}, QueryJobQueueSummaryCmd, QUERY_ALL, {}, {}, {}, {}},
        {"summary by user: no values", QVR_JOBQ_SUMMARY_QUERY, {{QVR_QUERY_USER, users}}, {},
         QueryJobQueueSummaryCmd, QUERY_USER, {}, {}, {}, {}},
        {"summary by group", QVR_JOBQ_SUMMARY_QUERY, {{QVR_QUERY_GROUP, nullptr}}, {}, QueryJobQueueSummaryCmd,
         QUERY_GROUP, {}, {}, {}, {}},
        {"summary by class", QVR_JOBQ_SUMMARY_QUERY, {{QVR_QUERY_CLASS, nullptr}}, {}, QueryJobQueueSummaryCmd,
         QUERY_CLASS, {}, {}, {}, {}},
        {"machines, no filter", QVR_MACHINES_QUERY, {}, {}, QueryMachinesCmd, QUERY_ALL, {}, {}, {}, {}},
        {"machines by host", QVR_MACHINES_QUERY, {{QVR_QUERY_HOST, hosts}}, {QV_VarStartdState}, QueryMachinesCmd,
         QUERY_HOST, {"qi-a1", "others"}, {}, {}, {}},
        {"machine groups by host", QVR_MACHINE_GROUP_QUERY, {{QVR_QUERY_HOST, hosts}}, {}, QueryMachineGroupCmd,
         QUERY_HOST, {"qi-a1", "others"}, {}, {}, {}},
        {"cluster", QVR_CLUSTER_QUERY, {}, {}, QueryClustersCmd, QUERY_ALL, {}, {}, {}, {}},
        {"cluster energy", QVR_CLUSTER_QUERY, {{QVR_QUERY_ENERGY, nullptr}}, {}, QueryClustersCmd, QUERY_ENERGY, {},
         {}, {}, {}},
        {"cluster capping", QVR_CLUSTER_QUERY, {{QVR_QUERY_CAPPING, nullptr}}, {}, QueryClustersCmd, QUERY_CAPPING,
         {}, {}, {}, {}},
        {"regions", QVR_REGIONS_QUERY, {}, {}, QueryRegionsCmd, QUERY_ALL, {}, {}, {}, {}},
        {"across supernodes", QVR_ACROSS_SUPERNODE_QUERY, {}, {}, QueryMachinesCmd, QUERY_ALL, {}, {}, {}, {}},
        {"supernode", QVR_SUPERNODE_QUERY, {}, {}, QueryMachinesCmd, QUERY_ALL, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(lock);
            // Cleared before each query, so a request that never arrived cannot pass with the
            // values of the case before.
            seen = Seen();
        }
        Result r = ask(c.type, c.filters, c.attributes);
        ASSERT_EQ(r.rc, 0) << r.why;
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(seen.command, c.command);
        EXPECT_EQ(seen.flag, c.flag);
        EXPECT_EQ(seen.hosts, c.hosts);
        EXPECT_EQ(seen.users, c.users);
        EXPECT_EQ(seen.jobs, c.jobs);
        EXPECT_EQ(seen.steps, c.steps);
        // No row fills these two lists. The summaries by class and by group send only the flag.
        EXPECT_TRUE(seen.classes.empty() && seen.groups.empty());
        // The attributes arrive in the order they were named, and none arrive when none were
        // named.
        EXPECT_EQ(seen.specs, c.attributes);
        // The query carries the identity of the process that sends it, so these two checks hold
        // only when the test runs as root.
        EXPECT_EQ(seen.name, "root");
        EXPECT_EQ(seen.uid, 0);
        EXPECT_TRUE(seen.sealed);
        freeQuery();
    }

    // The energy tag query: all tags without a filter; its user, id and
    // tag name lists otherwise.
    char* tags[] = {word("t1"), nullptr};
    // The first row shows QUERY_ALL. The second gives three filters but only two flag bits,
    // because the step ids again travel as a list alone; the job filter of the third row gives
    // flag 0 for the same reason.
    const struct {
        const char* what;
        std::vector<qvr_query_filter> filters;
        int flag;
        W users, jobs, steps, tags;
    } tag_cases[] = {
        {"energy tags, no filter", {}, QUERY_ALL, {}, {}, {}, {}},
        {"energy tags by user, step and name",
         {{QVR_QUERY_USER, users}, {QVR_QUERY_STEPID, steps}, {QVR_QUERY_ETAGNAME, tags}},
         QUERY_USER | QUERY_ETAGNAME,
         {"alice", "bob"},
         {},
         {"qib.2.0", "qia.1.1"},
         {"t1"}},
        {"energy tags by job", {{QVR_QUERY_JOBID, jobs}}, 0, {}, {"qia.1"}, {}, {}},
    };
    for (const auto& c : tag_cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(lock);
            seen = Seen();
        }
        Result r = ask(QVR_ENERGYTAG_QUERY, c.filters);
        ASSERT_EQ(r.rc, 0) << r.why;
        EXPECT_TRUE(r.objects.empty());
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(seen.command, QueryEnergyTagCmd);
        EXPECT_EQ(seen.flag, c.flag);
        EXPECT_EQ(seen.users, c.users);
        EXPECT_EQ(seen.jobs, c.jobs);
        EXPECT_EQ(seen.steps, c.steps);
        EXPECT_EQ(seen.tags, c.tags);
        EXPECT_TRUE(seen.sealed);
        freeQuery();
    }
    // The handler refers to variables of this test, so the peer is stopped while they still exist.
    peer.stop();
}

// The machine query routes only the attributes named: qi-a1's schedd
// setting stays home when only the startd's is asked for.
TEST_F(QueryInterface, AMachineQueryNamingAttributesGetsOnlyThose) {
    startDaemon();
    open();
    char* hosts[] = {word("qi-a1"), nullptr};
    // The setting is 1 on the daemon's side. The 0 in the second row is what the received machine
    // shows when that attribute was not sent.
    const struct {
        const char* what;
        std::vector<int> attributes;
        int schedd_runs_here;
    } cases[] = {
        {"whole", {}, 1},
        {"the startd's setting alone", {QV_VarStartdRunsHere}, 0},
        {"the schedd's setting", {QV_VarScheddRunsHere}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = ask(QVR_MACHINES_QUERY, {{QVR_QUERY_HOST, hosts}}, c.attributes);
        ASSERT_EQ(r.rc, 0) << r.why;
        ASSERT_EQ(namesOf(r.objects), std::vector<std::string>{"machine qi-a1"});
        // The assertion above has already shown that there is exactly one object and that it is a
        // machine, so the index and the cast hold.
        EXPECT_EQ(dynamic_cast<QvMachine*>(r.objects[0])->schedd_runs_here(), c.schedd_runs_here);
        freeQuery();
    }
}

// The group listing's attributes (the members' names and the group's
// figures) bring back the figures and the members as the whole form does.
TEST_F(QueryInterface, AMachineGroupQueryNamingTheListingsAttributesGetsItsFiguresAndMembers) {
    startDaemon();
    open();
    std::vector<int> listing{QV_VarMachineName};
    // Takes every attribute between the two names, ends included. This relies on the figures
    // standing next to each other in the enumeration, and a figure added between them is asked for
    // without a change here.
    for (int n = QV_VarMachineGroupCountScheddAvail; n <= QV_VarMachineGroupCountNumberOfMachines; ++n)
        listing.push_back(n);
    // traverseMemberMachines calls this object for a member machine. It copies the name, so the
    // list stays good after the query is freed.
    struct Members {
        std::vector<std::string> names;
        void operator()(QvMachine* m) { names.emplace_back(m->name().data()); }
    };
    QvMachineGroupCounts whole{};
    // The empty list has to come first: that turn stores the whole form's figures, and the second
    // turn is compared with them.
    for (const std::vector<int>& attributes : {std::vector<int>{}, listing}) {
        SCOPED_TRACE(attributes.size());
        Result r = ask(QVR_MACHINE_GROUP_QUERY, {}, attributes);
        ASSERT_EQ(r.rc, 0) << r.why;
        ASSERT_EQ(namesOf(r.objects), std::vector<std::string>{"group qi-g1"});
        auto* g = dynamic_cast<QvMachineGroup*>(r.objects[0]);
        const QvMachineGroupCounts counts = g->machineCounts();
        if (attributes.empty()) {
            whole = counts;
            EXPECT_EQ(whole.number_of_machines, 3);
            EXPECT_EQ(whole.schedd_total, 1);
        }
        // Compares the complete structure, so a figure added to it is covered without a new line
        // here.
        EXPECT_EQ(std::memcmp(&counts, &whole, sizeof counts), 0) << "the figures as whole";
        Members members;
        g->traverseMemberMachines(members, NONE);
        // Sorted because only the set of members matters, not the order in which the group hands
        // them out.
        std::sort(members.names.begin(), members.names.end());
        // qi-a3 is a member although it never reported. The machine query leaves such a machine
        // out, the group does not.
        EXPECT_EQ(members.names, (std::vector<std::string>{"qi-a1", "qi-a2", "qi-a3"}));
        freeQuery();
    }
}

// The cluster's energy forms come back as a cluster object each: the
// coefficient records with energy awareness, and every capping figure.
TEST_F(QueryInterface, TheClustersEnergyFormsComeBackWhole) {
    startDaemon("energy");
    open();
    // The same query with awareness off gives an empty list in an earlier test, so the scenario
    // makes the difference.
    Result energy = ask(QVR_CLUSTER_QUERY, {{QVR_QUERY_ENERGY, nullptr}});
    ASSERT_EQ(energy.rc, 0) << energy.why;
    ASSERT_EQ(energy.objects.size(), 1u);
    auto* cl = dynamic_cast<QvCluster*>(energy.objects[0]);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->get_energy_aware_enabled(), 1);
    // The daemon's child and this test take the records from the same kit function, so the count
    // follows when the records are changed.
    EXPECT_EQ(cl->energy_coeff_count(), static_cast<int>(energyCoefficients().size()));
    freeQuery();

    Result capping = ask(QVR_CLUSTER_QUERY, {{QVR_QUERY_CAPPING, nullptr}});
    ASSERT_EQ(capping.rc, 0) << capping.why;
    ASSERT_EQ(capping.objects.size(), 1u);
    // The earlier pointer went with its query, so it is taken anew from this answer.
    cl = dynamic_cast<QvCluster*>(capping.objects[0]);
    ASSERT_NE(cl, nullptr);
    const QvEngCappingStats got = cl->get_capping_stats(), want = cappingStats();
    const double pairs[][2] = {{got.ac_energy, want.ac_energy},
                               {got.ac_energy_accu, want.ac_energy_accu},
                               {got.reserved1, want.reserved1},
                               {got.reserved2, want.reserved2},
                               {got.non_comp_ac_energy, want.non_comp_ac_energy},
                               {got.non_comp_ac_energy_accu, want.non_comp_ac_energy_accu},
                               {got.capping_kwh, want.capping_kwh}};
    // Compared exactly and without a tolerance: the figures are only carried over, so not a digit
    // may be lost on the way.
    for (const auto& p : pairs) EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(got.first_update_time, want.first_update_time);
    EXPECT_EQ(got.reset_time, want.reset_time);
    EXPECT_EQ(capping.ending, 0);
    freeQuery();
}

// Queries a command leaves behind go with the handle: their objects and
// arrays are freed by qvr_free_resmgr (the sanitizer build sees any leak).
TEST_F(QueryInterface, FreeingTheHandleFreesTheQueriesLeft) {
    startDaemon("tasks");
    open();
    for (int type : {QVR_JOBS_QUERY, QVR_MACHINES_QUERY, QVR_MACHINE_GROUP_QUERY, QVR_CLUSTER_QUERY}) {
        // A local variable and not query_, and lost at the end of each turn. Only the handle still
        // knows the query then, which is the case under test.
        void* left = nullptr;
        void** objects = nullptr;
        QvError* err = nullptr;
        ASSERT_EQ(qvr_query_set(handle_, &left, type, 0, nullptr, &err), 0);
        ASSERT_EQ(qvr_query_get_data(handle_, left, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err), 0)
            << explain(err);
        EXPECT_NE(objects, nullptr);
        // Asked twice: both lists stay the query's.
        void** again = nullptr;
        // The second call makes a new array while the first stays valid. Both have to be released
        // with the query.
        ASSERT_EQ(qvr_query_get_data(handle_, left, QVR_QUERY_RESOURCE_MANAGER, nullptr, &again, &err), 0);
        EXPECT_NE(again, objects);
    }
    QvError* err = nullptr;
    ASSERT_EQ(qvr_free_resmgr(&handle_, &err), 0);
    // A null handle also tells TearDown that there is nothing left to free.
    EXPECT_EQ(handle_, nullptr);
}

TEST_F(QueryInterface, WithTheDaemonStoppedEveryQueryReturnsOne) {
    startDaemon();
    // Started first and then stopped, so the configuration and the port are ones that a daemon has
    // just served.
    daemon_.stop();
    open();
    for (int type : {QVR_JOBS_QUERY, QVR_JOBQ_SUMMARY_QUERY, QVR_MACHINES_QUERY, QVR_MACHINE_GROUP_QUERY,
                     QVR_CLUSTER_QUERY, QVR_REGIONS_QUERY, QVR_ACROSS_SUPERNODE_QUERY, QVR_SUPERNODE_QUERY}) {
        SCOPED_TRACE(type);
        Result r = ask(type, {});
        // The code is checked and not just any failure, since a command has to tell a daemon that
        // is down from a request that is wrong.
        EXPECT_EQ(r.rc, QVR_API_COMM_ERROR);
        EXPECT_FALSE(r.why.empty());
        freeQuery();
    }
    // A host that does not resolve is no better.
    QvError* err = nullptr;
    void** objects = nullptr;
    // Set up directly and not through ask(), which has no way to name a host. The name is not in
    // the test's hosts file.
    ASSERT_EQ(qvr_query_set(handle_, &query_, QVR_JOBS_QUERY, 0, nullptr, &err), 0);
    EXPECT_EQ(qvr_query_get_data(handle_, query_, QVR_QUERY_RESOURCE_MANAGER, "qi-nowhere", &objects, &err),
              QVR_API_COMM_ERROR);
    EXPECT_EQ(objects, nullptr);
    EXPECT_FALSE(explain(err).empty());
    freeQuery();
}

TEST_F(QueryInterface, RequestsThatCannotBeSentFailBeforeAnythingGoes) {
    // No daemon listens: a request that got as far as sending would be a
    // communication failure (1), not the failure asked for.
    open();
    char* hosts[] = {word("qi-a1"), nullptr};
    qvr_query_filter host{QVR_QUERY_HOST, hosts};
    qvr_query_filter medium{QVR_QUERY_MEDIUM, nullptr};
    qvr_query_filter user{QVR_QUERY_USER, hosts};
    // A word outside the enumeration, as a caller's memory may hold.
    qvr_query_filter unknown{QVR_QUERY_USER, nullptr};
    const int outside = 42;
    // Copies the bytes of 42 into the field. Converting a number outside the enumeration's range
    // to its type would be undefined behaviour.
    std::memcpy(&unknown.filter_type, &outside, sizeof outside);
    // Each row breaks one rule: the type, the filter, the count, a filter given twice, or the
    // array. The last row says one filter but passes a null pointer.
    const struct {
        const char* what;
        int type;
        int count;
        std::vector<qvr_query_filter> filters;
        bool null_filters;
    } cases[] = {
        {"unknown query type", 77, 0, {}, false},
        {"query type 0", 0, 0, {}, false},
        {"unknown filter type", QVR_JOBS_QUERY, 1, {unknown}, false},
        {"a filter the type does not take", QVR_MACHINES_QUERY, 1, {medium}, false},
        {"negative count", QVR_JOBS_QUERY, -1, {}, false},
        {"a count beyond the type's filters", QVR_MACHINES_QUERY, 2, {host, host}, false},
        {"a filter given twice", QVR_JOBS_QUERY, 2, {user, user}, false},
        {"a count without an array", QVR_JOBS_QUERY, 1, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a pointer that is not null, so the check below shows that a failed set clears
        // it and does not leave a caller with an old query.
        void* q = reinterpret_cast<void*>(1);
        QvError* err = nullptr;
        // A copy, because the call takes a pointer to filters that are not const and the table is
        // const.
        std::vector<qvr_query_filter> f = c.filters;
        EXPECT_NE(qvr_query_set(handle_, &q, c.type, c.count, c.null_filters || f.empty() ? nullptr : f.data(), &err),
                  0);
        EXPECT_EQ(q, nullptr);
        EXPECT_FALSE(explain(err).empty());
    }
    // Null handles and query pointers; no error object asked for.
    {
        QvError* err = nullptr;
        void* q = nullptr;
        // With a null place for the error the call still has to fail by its return value alone.
        EXPECT_NE(qvr_query_set(handle_, &q, 77, 0, nullptr, nullptr), 0);
        EXPECT_NE(qvr_query_free_data(handle_, &q, nullptr), 0);
        EXPECT_NE(qvr_query_set(nullptr, &q, QVR_JOBS_QUERY, 0, nullptr, &err), 0);
        EXPECT_FALSE(explain(err).empty());
        EXPECT_NE(qvr_query_set(handle_, nullptr, QVR_JOBS_QUERY, 0, nullptr, &err), 0);
        EXPECT_FALSE(explain(err).empty());
        void** objects = nullptr;
        EXPECT_NE(qvr_query_get_data(handle_, nullptr, 0, nullptr, &objects, &err), 0);
        EXPECT_FALSE(explain(err).empty());
        EXPECT_NE(qvr_query_free_data(handle_, nullptr, &err), 0);
        EXPECT_FALSE(explain(err).empty());
        // A valid query, so that each of the next failures comes from the one wrong argument and
        // not from the query.
        ASSERT_EQ(qvr_query_set(handle_, &q, QVR_JOBS_QUERY, 0, nullptr, &err), 0);
        EXPECT_NE(qvr_query_get_data(nullptr, q, 0, nullptr, &objects, &err), 0);
        EXPECT_FALSE(explain(err).empty());
        EXPECT_NE(qvr_query_get_data(handle_, q, 0, nullptr, nullptr, &err), 0);
        EXPECT_FALSE(explain(err).empty());
        EXPECT_NE(qvr_query_get_data(handle_, q, 5, nullptr, &objects, &err), 0) << "unknown source";
        EXPECT_FALSE(explain(err).empty());
        EXPECT_NE(qvr_query_free_data(nullptr, &q, &err), 0);
        EXPECT_FALSE(explain(err).empty());
        // Succeeds, which shows that the refused calls before it left the query whole.
        EXPECT_EQ(qvr_query_free_data(handle_, &q, &err), 0);
        // The free before has set the pointer to null, so the second one is refused and does not
        // free the memory again.
        EXPECT_NE(qvr_query_free_data(handle_, &q, &err), 0) << "freed already";
        EXPECT_FALSE(explain(err).empty());
    }
    // A startd takes only the WLM statistics query, and the resource
    // manager never that one; the energy tags' slot.
    {
        QvError* err = nullptr;
        void* q = nullptr;
        void** objects = nullptr;
        ASSERT_EQ(qvr_query_set(handle_, &q, QVR_JOBS_QUERY, 0, nullptr, &err), 0);
        // Refused for its type before any connection is tried. A failed connection would give
        // QVR_API_COMM_ERROR, and a success would leave no error text for the next line to find.
        EXPECT_NE(qvr_query_get_data(handle_, q, QVR_QUERY_STARTD, "qi-a1", &objects, &err), QVR_API_COMM_ERROR);
        EXPECT_NE(explain(err).find("Only the WLM statistics query"), std::string::npos);
        EXPECT_EQ(qvr_query_free_data(handle_, &q, &err), 0);
        ASSERT_EQ(qvr_query_set(handle_, &q, QVR_WLMSTAT_QUERY, 0, nullptr, &err), 0);
        // The right query for a startd, but without a host. There is no default host for a startd,
        // so this is an error of its own.
        EXPECT_NE(qvr_query_get_data(handle_, q, QVR_QUERY_STARTD, nullptr, &objects, &err), QVR_API_COMM_ERROR);
        EXPECT_NE(explain(err).find("No startd host"), std::string::npos);
        EXPECT_NE(qvr_query_get_data(handle_, q, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err),
                  QVR_API_COMM_ERROR);
        EXPECT_NE(explain(err).find("not supported yet"), std::string::npos);
        EXPECT_EQ(qvr_query_free_data(handle_, &q, &err), 0);
    }
}

// Every field of a task and its instances as one line.
std::string describe(const Task& t) {
    // Makes one line out of a task, so a difference in any field shows up as text in the failure
    // message. It reads objects only and changes no reference count.
    std::string out = t.taskType() == Task::MASTER ? "MASTER " : "OTHER ";
    out += t.executable.c_str();
    out += " [";
    out += t.arguments.c_str();
    out += "]";
    for (int r = 0; r < t.resourceReqCount(); ++r) {
        out += " ";
        out += t.resourceName(r).c_str();
        out += "=";
        out += std::to_string(t.resourceAmount(r));
    }
    // Each instance starts with a bar. In "| 0 2 qi-a1 cpus 0 1 mcm0" the id is 0, the state 2,
    // the machine qi-a1, the processors 0 and 1, and the mcm 0.
    for (TaskInstance* i : t.instances()) {
        out += " | ";
        out += std::to_string(i->id());
        out += " ";
        out += std::to_string(i->state());
        out += " ";
        out += i->machineName().c_str();
        out += " cpus";
        for (int c : i->cpuUsage().cpus()) {
            out += " ";
            out += std::to_string(c);
        }
        out += " mcm";
        out += std::to_string(i->cpuUsage().mcm());
    }
    return out;
}

TEST_F(QueryInterface, AStepWithTwoTasksComesBackWithEveryTaskAndInstanceField) {
    startDaemon("tasks");
    open();
    Result r = ask(QVR_JOBS_QUERY, {});
    ASSERT_EQ(r.rc, 0) << r.why;
    ASSERT_EQ(r.objects.size(), 1u);
    auto* job = dynamic_cast<Job*>(r.objects[0]);
    ASSERT_NE(job, nullptr);
    JobStep::cursor_t link = nullptr;
    Step* step = job->getFirstJobStep(link);
    ASSERT_NE(step, nullptr);
    UiLink<Node>* nodes = nullptr;
    Node* node = step->getFirstNode(nodes);
    ASSERT_NE(node, nullptr);
    std::vector<std::string> got, want;
    for (Task* t : node->tasks()) got.push_back(describe(*t));
    // The expected tasks are built here from the specifications and described by the same
    // function. The reference is taken and dropped so that the task is freed after its line is
    // made.
    for (const TaskSpec& spec : twoTasks()) {
        Task* t = makeTask(spec);
        t->get_ref("test");
        want.push_back(describe(*t));
        t->rel_ref("test");
    }
    EXPECT_EQ(got, want);
    // A line written out by hand. Without it, a field that describe left out would be missing on
    // both sides, and the lists would still be equal.
    EXPECT_EQ(want[0], "MASTER /bin/qimaster [-m 1] ConsumableCpus=1 | 0 2 qi-a1 cpus 0 1 mcm0");
    ASSERT_FALSE(node->tasks().empty());
    // The same object and not an equal copy: the received step's link to its master task has to
    // lead to the task in its node's list.
    EXPECT_EQ(step->masterTask(), node->tasks()[0]);
    freeQuery();
}

// Answers a peer playing the daemon sends: each is refused whole, with an
// explanation, and the query gets no list.
TEST_F(QueryInterface, BadAnswersFailWithAnExplanationAndNoList) {
    Peer peer;
    ASSERT_EQ(peer.listenTcp(DaemonAddress, port_), port_);
    open();
    // Writes a complete machine into the answer. The reference taken and dropped afterwards only
    // serves to free it.
    auto machine = [](QvStream& s) {
        auto* m = new QvMachine("qi-a1");
        Element* e = m;
        const int ok = s.route(e);
        static_cast<Context*>(m)->get_ref("test");
        static_cast<Context*>(m)->rel_ref("test");
        return ok != 0;
    };
    auto job = [](QvStream& s) {
        auto* j = new Job();
        j->get_ref("test");
        j->id("qix.1");
        Element* e = j;
        const int ok = s.route(e);
        j->rel_ref("test");
        return ok != 0;
    };
    auto summary = [](QvStream& s) {
        auto* j = new JobSummary(string("alice"));
        j->get_ref("test");
        Element* e = j;
        const int ok = s.route(e);
        j->rel_ref("test");
        return ok != 0;
    };
    auto ending = [](QvStream& s) {
        Element* e = Element::allocate_int(0);
        const int ok = s.route(e);
        e->deallocate();
        return ok != 0;
    };
    // In the machine and group answers the number comes first, so an answer that ends too soon is
    // "cut short". For example, 3 machines claimed and 1 held fails when the second is read. Jobs
    // and summaries have no number and run up to the ending integer, so there its absence is the
    // error. The length 0x7ffffff0 is almost the largest int and must be refused, not allocated.
    const struct {
        const char* what;
        int type;
        int command;
        Outgoing answer;
        const char* because;
    } cases[] = {
        {"three machines claimed, none held", QVR_MACHINES_QUERY, QueryMachinesCmd,
         Outgoing::record().putInt(0).putInt(3), "cut short"},
        {"three machines claimed, one held", QVR_MACHINES_QUERY, QueryMachinesCmd,
         Outgoing::record().putInt(0).putInt(3).putString("qi-a1").put(machine), "cut short"},
        {"two groups claimed, none held", QVR_MACHINE_GROUP_QUERY, QueryMachineGroupCmd,
         Outgoing::record().putInt(0).putInt(0).putInt(2), "cut short"},
        {"a machine name beyond the decoder's limit", QVR_MACHINES_QUERY, QueryMachinesCmd,
         Outgoing::record().putInt(0).putInt(1).putInt(0x7ffffff0), "cut short"},
        {"machines without the ending integer", QVR_MACHINES_QUERY, QueryMachinesCmd,
         Outgoing::record().putInt(0).putInt(1).putString("qi-a1").put(machine).putInt(0), "ending integer"},
        {"a job without the ending integer", QVR_JOBS_QUERY, QueryJobsCmd, Outgoing::record().put(job),
         "ending integer"},
        {"a summary where a job belongs", QVR_JOBS_QUERY, QueryJobsCmd,
         Outgoing::record().put(job).put(summary).put(ending), "another type"},
        {"a summary without the ending integer", QVR_JOBQ_SUMMARY_QUERY, QueryJobQueueSummaryCmd,
         Outgoing::record().put(summary), "ending integer"},
        {"a job's text beyond the decoder's limit", QVR_JOBS_QUERY, QueryJobsCmd,
         Outgoing::record().putInt(QV_JobType).putInt(0x7ffffff0), "cannot be decoded"},
        {"a cluster's figures cut short", QVR_CLUSTER_QUERY, QueryClustersCmd,
         Outgoing::record().putInt(QV_ClusterType), "cannot be decoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outgoing answer = c.answer;
        // Replaces the handler of the case before. It holds a copy of the answer, so it does not
        // depend on the table's entry.
        peer.on(c.command, [answer](Exchange& x) { x.reply(answer); });
        Result r = ask(c.type, {});
        EXPECT_NE(r.rc, 0);
        // A bad answer is not a communication failure: the peer was reached and did reply.
        EXPECT_NE(r.rc, QVR_API_COMM_ERROR);
        // In one case a good job comes before the wrong object. It must not be handed out either.
        EXPECT_TRUE(r.objects.empty());
        EXPECT_NE(r.why.find(c.because), std::string::npos) << r.why;
        freeQuery();
    }
    peer.stop();
}

// A daemon that takes the query and hangs up, or never answers within the
// stream's time-out, is a communication failure like one that is down.
TEST_F(QueryInterface, AnAnswerThatNeverComesIsACommunicationFailure) {
    Peer peer;
    ASSERT_EQ(peer.listenTcp(DaemonAddress, port_), port_);
    open();
    const int saved = NetRecordStream::timeout_interval;
    // Shortened so that the silent case does not wait for the usual time-out. The value is shared
    // by all streams of the process and is put back at the end.
    NetRecordStream::timeout_interval = 1;
    const struct {
        const char* what;
        std::function<void(Exchange&)> handler;
    } cases[] = {
        {"hung up", [](Exchange& x) { x.hangUp(); }},
        // Waits for a record the command never sends: until it gives up.
        {"silent", [](Exchange& x) { x.nextRecord(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer.on(QueryJobsCmd, c.handler);
        Result r = ask(QVR_JOBS_QUERY, {});
        EXPECT_EQ(r.rc, QVR_API_COMM_ERROR) << r.why;
        freeQuery();
    }
    NetRecordStream::timeout_interval = saved;
    peer.stop();
}

// A user's process has no cluster secret: its query goes with a credential
// of the node's service, and the daemon answers the user it names (an
// administrator's ending integer for nobody, a user's for root).
TEST_F(QueryInterface, AUsersQueryGoesWithTheUsersCredential) {
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    // Copied out at once, since getpwnam returns memory that a later call may overwrite.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    startDaemon("jobs", {"nobody"});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The groups go first and the user last: once the process has given up root it may no
        // longer change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        void* handle = nullptr;
        void* query = nullptr;
        void** objects = nullptr;
        QvError* err = nullptr;
        // Sent back through the pipe: the return code, the ending integer and the number of
        // objects. The first values show a child that could not set up its query.
        int out[3] = {-100, -1, 0};
        if (qvr_init_resmgr(QVR_RESMGR_INTERFACE_VERSION, &handle, &err) == 0 &&
            qvr_query_set(handle, &query, QVR_JOBS_QUERY, 0, nullptr, &err) == 0) {
            out[0] = qvr_query_get_data(handle, query, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err);
            out[1] = static_cast<QvrQueryObject*>(static_cast<ReturnData*>(query))->endingInteger();
            for (void** o = objects; o != nullptr && *o != nullptr; ++o) ++out[2];
        }
        // The leading colons are needed because the fixture has a write of its own that makes
        // files.
        if (::write(fds[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(3);
        // _exit and not a return: the child is a copy of the test process and must not run
        // TearDown, which would stop the daemon and remove the directory the parent still uses.
        _exit(0);
    }
    // With the parent's own write end closed, the read below returns at once if the child dies
    // without writing. Otherwise it would wait for ever.
    close(fds[1]);
    int got[3] = {-1, -1, -1};
    // The three integers are far smaller than what a pipe writes in one piece, so one read gets
    // all of them or the child has failed.
    const bool read_all = read(fds[0], got, sizeof got) == static_cast<ssize_t>(sizeof got);
    close(fds[0]);
    int status = -1;
    // The child is waited for before the assertion, so no failed check leaves it behind, and its
    // status can go into the message.
    waitpid(child, &status, 0);
    ASSERT_TRUE(read_all) << "the user's process ended with " << status;
    EXPECT_EQ(got[0], 0) << ReadLog(root_ + "/daemon.log");
    EXPECT_EQ(got[1], 1) << "the daemon saw nobody, an administrator";
    EXPECT_EQ(got[2], 2);
    EXPECT_NE(ReadLog(root_ + "/daemon.log").find("QueryJobs: by nobody from qiclient: start\n"), std::string::npos);

    // The same query from root, as a daemon: root is no administrator.
    open();
    Result r = ask(QVR_JOBS_QUERY, {});
    ASSERT_EQ(r.rc, 0) << r.why;
    // Same daemon and same query as the child's, but the ending is 0 where nobody got 1. The
    // answer follows the sender's identity and not the handle or the host.
    EXPECT_EQ(r.ending, 0);
    freeQuery();
}

}  // namespace
