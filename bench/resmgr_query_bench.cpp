// The resource manager's queries, its apply rate of the schedds' job events
// and the delivery of events to registered schedulers. The real
// Quarv_resource_mgr with the report benchmark's cluster (ResMgrCluster.h:
// 10,000 machines in 100 groups, peers playing the central manager and 10
// schedds, the startd swarm), asked by a raw client that sends the sealed
// QueryParms a command sends and reads the answer over loopback.
//
// "Share" is the daemon's share of a query: from the request's send to the
// answer's last byte, on a connection that already carried one query (so no
// handshake), the median of QV_QUERY_BENCH_REPS (20) runs. "bytes" is the
// answer's record. "named" sends an attribute list, "whole" none. "decode"
// is the interface's decoder (QueryAnswers) over the same answer in memory,
// "api" the interface's call to list (qvr_query_set to qvr_query_get_data,
// a fresh connection each), the median of 5 (or the reps).
//
// The attribute lists, what the standard listings read:
//   31   job id, schedd host, queue date, credential (owner), step list;
//        step id, state, priority, step variables (class), machine status
//        (running on)
//   32   name, schedd state, jobs in queue, running jobs, startd state,
//        running tasks, load average, keyboard idle, architecture, op. system
//   230  the machines' name and the group counts 138101-138125 (the
//        groups' name travels beside each group)
//   18   the cluster counts 17101-17111 (18 routes the whole cluster)
//
// BM_OneStepJobs: trees filled through 203 (AddJobRmEvent, one connection
// from a schedd's address, each event's int read) with one-step jobs.
//   q31_<jobs>_<form>_ms, _bytes, _decode_ms, _api_ms   3,000 and 10,000 jobs
//                      bound: share 12 ms / 40 ms (named), decode half of it
// BM_FourStepJobs/<senders>: 10,000 jobs of 4 steps through 203 from 1 or
// 10 schedd connections; the end is the answer of a 231 sent on each
// connection after its last event (its apply is done then).
//   apply_rate         jobs (events) per second              bound: >= 2,000
//   q31_all_ms, _bytes, _api_ms, _decode_ms  whole-job QUERY_ALL  bound: 2 s
//   q231_all_ms, _api_ms   QUERY_ALL summary                 bound: 5 ms
//   q231_user_ms, _api_ms, _decode_ms  by user, 100 users    bound: 5 ms
// BM_MachineQueries: 1,000 machines in 10 groups, all reported.
//   q32_<form>_ms, q230_<form>_ms, q18_<form>_ms (_bytes; _decode_ms and
//   _api_ms for the forms the commands send)    bound: share 8 ms, decode 4
// BM_FullCluster: 10,000 machines in 100 groups, all reported.
//   full32_list_ms     the raw client's call to list: connection, request,
//                      answer and its decode into 10,000 records
//   full32_api_ms      the interface's (qvr_query_get_data)   bound: 2 s
//   full32_share_ms, full32_bytes, full32_decode_ms
//   inproc_ms          the same records encoded and decoded over a memory
//                      stream in this process
//   list_ratio, api_list_ratio   full32_list_ms and full32_api_ms over
//                      inproc_ms                              bound: 2.5
//   client_rss_mb_*, api_rss_mb_*  this process before the query, with the
//                      list, and after freeing it (qvr_query_free_data for
//                      the interface), then after malloc_trim (_trimmed)
//   q230_ms            100 groups of 100, consolidation included  bound: 2 s
//   q18_ms             the cluster over 10,000 records       bound: 200 ms
//   apply_p99_ms       4 full queries back to back during the swarm's
//                      rounds (1,000 reports per second): the 99th
//                      percentile, receipt to apply, of the reports applied
//                      while they ran (the daemon's "applied" lines)
//                                                            bound: 500 ms
//   apply_p99_quiet_ms the same over the rounds' reports outside them
//   queries_s          the 4 queries' time
// BM_Delivery: the registrations' delivery in this process (the framework's
// SchedulerRegistrationManager) to 5 peer schedulers on loopback, which
// answer each 203 with an int: 10,000 machine update events, each carrying
// a machine record decoded from a swarm report, raised as fast as the
// reading schedulers keep within their bounded queues.
//   rate               events delivered per second, all 5    bound: >= 5,000
//   stalled_rate       the 4 others' rate with a fifth that accepts and
//                      never reads                           bound: >= 5,000
//   stalled_queued_max, stalled_enabled   its queue's largest count (the
//                      limit, queue_limit), and its registration afterwards
//   rss_growth_mb, rss_growth_mb_all_read   this process's growth in the
//                      stalled run and in the one where all five read (the
//                      peers' logs of the transactions are in both)
//   event_bytes        one event's 203 body
// BM_Qvrq: the job queue command run as a child (see there).
// Sizes: QV_QUERY_BENCH_NODES (10,000), QV_QUERY_BENCH_JOBS (10,000).
// QV_REPORT_BENCH_KEEP keeps each cluster's files, QV_REPORT_BENCH_CONFIG
// adds settings (ResMgrCluster.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/CmdAuthentication.h"
#include "api/common/QueryAnswers.h"
#include "api/common/QueryParms.h"
#include "api/common/QvrQuery.h"
#include "bench/BenchEnv.h"
#include "bench/BenchHosts.h"
#include "bench/ResMgrCluster.h"
#include "config/MachineRouter.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroupInstance.h"
#include "config/SchedulerRegistration.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/StreamSecurity.h"
#include "job/AddJobRmEvent.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/JobSummary.h"
#include "job/MachineUpdateRmEvent.h"
#include "job/SchedulerRegistrationManager.h"
#include "job/Step.h"
#include "sdo/Element.h"
#include "sdo/TypeRegistry.h"
#include "security/ClusterSecret.h"
#include "standins/startdswarm/SwarmNodes.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/QvError.h"

namespace {

using namespace rmbench;

// Query flags of QueryParms.
constexpr int kQueryAll = 1;
constexpr int kQueryUser = 8;

int reps() { return envCount("QV_QUERY_BENCH_REPS", 20); }
int clusterNodes() { return envCount("QV_QUERY_BENCH_NODES", 10000); }
int benchJobs() { return envCount("QV_QUERY_BENCH_JOBS", 10000); }

double msOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double p99(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1) + 0.5))];
}

long long selfRss() {
    std::ifstream in("/proc/self/statm");
    long long size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double mb(long long bytes) { return static_cast<double>(bytes) / 1048576.0; }

const std::vector<int>& jobListing() {
    static const std::vector<int> specs{QV_VarJobId,        QV_VarJobScheddHost, QV_VarJobQueueDate, QV_VarJobCredential,
                                        QV_VarJobStepList,  QV_VarStepId,        QV_VarStepState,    QV_VarStepPrio,
                                        QV_VarStepVars,     QV_VarStepMachineStatus};
    return specs;
}
const std::vector<int>& machineListing() {
    static const std::vector<int> specs{QV_VarMachineName, QV_VarScheddState,  QV_VarScheddTotalJobs,
                                        QV_VarScheddRunning, QV_VarStartdState, QV_VarStartdRunning,
                                        QV_VarLoadAverage,  QV_VarKeyboardIdle, QV_VarArchitecture,
                                        QV_VarOpSys};
    return specs;
}
std::vector<int> numbers(int from, int to) {
    std::vector<int> v;
    for (int n = from; n <= to; ++n) v.push_back(n);
    return v;
}
// qvrstatus's group listings: the machines' names and the groups' figures.
const std::vector<int>& groupListing() {
    static const std::vector<int> specs = [] {
        std::vector<int> v{QV_VarMachineName};
        for (int n = QV_VarMachineGroupCountScheddAvail; n <= QV_VarMachineGroupCountNumberOfMachines; ++n)
            v.push_back(n);
        return v;
    }();
    return specs;
}

// The parameters a command sends for this process's user, sealed as a
// daemon's are.
Outgoing queryRequest(int command, int flags, const std::vector<int>& specs) {
    return Outgoing(command).from(QV_XactCommand).to(QV_XactResd).put([=](QvStream& s) {
        auto* p = new QueryParms(CMD_FROM_USER);
        p->setCmd(command);
        p->setUid(1000);
        p->setName("qvbench");
        p->setFlag(flags);
        for (int n : specs) p->specList.insert(n);
        enCryptData(p, p->encryptionData());
        Element* e = p;
        const int ok = s.route(e);
        Element::discard(p);
        return ok != 0;
    });
}

std::unique_ptr<PeerConnection> connectTo(const Cluster& c, const std::string& from) {
    return PeerConnection::tcp(kResmgrAddress, c.port(), from.c_str(), 120);
}

// One query on c: the time from its send to the answer's last byte.
struct Asked {
    double ms = -1;
    size_t bytes = 0;
    std::optional<BodyReader> body;
};
Asked ask(PeerConnection& c, const Outgoing& o) {
    Asked a;
    const Clock::time_point t0 = Clock::now();
    if (!c.send(o)) return a;
    // Whole answers over 10,000 records run to tens of megabytes.
    a.body = c.readRecord(size_t{1} << 30);
    if (!a.body) return a;
    a.ms = msOf(Clock::now() - t0);
    a.bytes = a.body->bytes().size();
    return a;
}

bool readFull(int fd, unsigned char* to, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 120000) <= 0) return false;
        const ssize_t r = recv(fd, to + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The answer record read straight from the socket, fragment by fragment
// (after the connection's first transaction nothing else travels on it),
// so that the client's reading adds next to nothing to the daemon's time.
std::optional<BodyReader> readAnswer(int fd) {
    std::vector<unsigned char> out;
    out.reserve(size_t{1} << 20);
    for (bool last = false; !last;) {
        unsigned char h[4];
        if (!readFull(fd, h, sizeof h)) return std::nullopt;
        const uint32_t word = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
        last = (word & 0x80000000u) != 0;
        const size_t n = word & 0x7fffffffu;
        const size_t at = out.size();
        out.resize(at + n);
        if (!readFull(fd, out.data() + at, n)) return std::nullopt;
    }
    return BodyReader(std::move(out));
}

// As ask, on a connection that already carried a transaction.
Asked askRaw(PeerConnection& c, const Outgoing& o) {
    Asked a;
    const Clock::time_point t0 = Clock::now();
    if (!c.send(o)) return a;
    a.body = readAnswer(c.fd());
    if (!a.body) return a;
    a.ms = msOf(Clock::now() - t0);
    a.bytes = a.body->bytes().size();
    return a;
}

// The median share over the repetitions on one connection, after one that
// pays for the handshake; the answer's size.
struct Share {
    double ms = -1;
    size_t bytes = 0;
};
Share share(const Cluster& cluster, const Outgoing& o, int n = reps()) {
    Share s;
    auto c = connectTo(cluster, scheddAddress(0));
    if (!c) return s;
    if (!ask(*c, o).body) return s;
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        Asked a = askRaw(*c, o);
        if (!a.body) return s;
        times.push_back(a.ms);
        s.bytes = a.bytes;
    }
    c->endOfTransmission();
    s.ms = median(times);
    return s;
}

void put(benchmark::State& state, const std::string& name, const Share& s) {
    state.counters[name + "_ms"] = s.ms;
    state.counters[name + "_bytes"] = static_cast<double>(s.bytes);
}

// The interface's decoder of command's answer over answer's bytes in
// memory: its milliseconds (-1 when it refused the answer).
double interfaceDecode(int command, int flag, const BodyReader& answer) {
    QueryOutboundTransaction::Decoder decode = QueryAnswers::decoderFor(command, flag);
    if (!decode) return -1;
    BodyReader body(answer.bytes());
    std::vector<Context*> objects;
    bool ok = false;
    double ms = -1;
    body.read([&](QvStream& s) {
        // The reader's own copy of the answer into a memory record is not
        // the decoder's: the clock runs on the stream alone.
        const Clock::time_point t0 = Clock::now();
        int first = 0, ending = -1;
        string why;
        ok = s.route(first) && decode(s, first, objects, ending, why);
        ms = msOf(Clock::now() - t0);
        return ok;
    });
    for (Context* c : objects) c->rel_ref("bench");
    return ok ? ms : -1;
}

// The median decode of one answer of the request.
double decodeShare(const Cluster& cluster, int command, int flag, const Outgoing& o, int n = 5) {
    auto c = connectTo(cluster, scheddAddress(0));
    Asked a = c ? ask(*c, o) : Asked();
    if (c) c->endOfTransmission();
    if (!a.body) return -1;
    std::vector<double> times;
    for (int i = 0; i < n; ++i) times.push_back(interfaceDecode(command, flag, *a.body));
    return median(times);
}

// The commands' interface on the cluster's configuration, as root with the
// cluster secret: it speaks as a daemon.
class Interface {
public:
    explicit Interface(const Cluster& cluster) {
        setenv("QV_MASTER_CFG", (cluster.root() + "/etc/Quarv.cfg").c_str(), 1);
        QvError* err = nullptr;
        if (qvr_init_resmgr(QVR_RESMGR_INTERFACE_VERSION, &handle_, &err) != 0) handle_ = nullptr;
        delete err;
    }
    ~Interface() {
        free();
        if (handle_ != nullptr) {
            QvError* err = nullptr;
            qvr_free_resmgr(&handle_, &err);
            delete err;
        }
        unsetenv("QV_MASTER_CFG");
    }
    bool open() const { return handle_ != nullptr; }
    // One call to list: milliseconds (-1: it failed), the objects listed.
    double list(int type, int filter, const std::vector<int>& attributes, int& objects) {
        free();
        objects = -1;
        QvError* err = nullptr;
        qvr_query_filter f{static_cast<qvr_query_filter_type>(filter), nullptr};
        const Clock::time_point t0 = Clock::now();
        int rc = qvr_query_set(handle_, &query_, type, filter < 0 ? 0 : 1, filter < 0 ? nullptr : &f, &err);
        if (rc == 0 && !attributes.empty())
            rc = qvr_query_set_attributes(handle_, query_, static_cast<int>(attributes.size()), attributes.data(), &err);
        void** got = nullptr;
        if (rc == 0) rc = qvr_query_get_data(handle_, query_, QVR_QUERY_RESOURCE_MANAGER, nullptr, &got, &err);
        const double ms = msOf(Clock::now() - t0);
        delete err;
        if (rc != 0) return -1;
        objects = 0;
        for (void** o = got; o != nullptr && *o != nullptr; ++o) ++objects;
        return ms;
    }
    // The median of n calls to list.
    double median(int type, int filter, const std::vector<int>& attributes, int n, int& objects) {
        std::vector<double> times;
        for (int i = 0; i < n; ++i) times.push_back(list(type, filter, attributes, objects));
        free();
        return ::median(times);
    }
    void free() {
        if (query_ == nullptr) return;
        QvError* err = nullptr;
        qvr_query_free_data(handle_, &query_, &err);
        delete err;
    }

private:
    void* handle_ = nullptr;
    void* query_ = nullptr;
};

constexpr int kNoFilter = -1;

// Job answers: the jobs and steps decoded, then the ending integer.
struct Jobs {
    int jobs = 0, steps = 0, ending = -100;
};
Jobs decodeJobs(BodyReader& body) {
    Jobs j;
    body.read([&](QvStream& s) {
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || e == nullptr) return false;
            if (e->type() == QV_IntegerType) {
                e->to_int(j.ending);
                Element::discard(e);
                return true;
            }
            if (e->sub_type() == QV_JobType) {
                ++j.jobs;
                JobStep::cursor_t link = nullptr;
                auto* job = static_cast<Job*>(e);
                for (Step* st = job->getFirstJobStep(link); st != nullptr; st = job->getNextJobStep(link)) ++j.steps;
            } else if (e->sub_type() == QV_JobSummaryType) {
                auto* js = static_cast<JobSummary*>(e);
                j.steps += js->get_running_count() + js->get_pending_count() + js->get_waiting_count() +
                           js->get_held_count() + js->get_preempted_count();
                ++j.jobs;
            }
            Element::discard(e);
        }
    });
    return j;
}

// A job as a schedd queues it: its credential, class, group and the usual
// step variables.
Job* benchJob(int schedd, int n, int steps, int users) {
    const std::string id = "rmschedd" + std::to_string(schedd) + "." + std::to_string(n);
    auto* job = new Job();
    job->id(string(id.c_str()));
    job->number(n);
    job->name(string(("bench_job_" + std::to_string(n)).c_str()));
    job->scheddHost(string(("rmschedd" + std::to_string(schedd)).c_str()));
    job->submitHost(string(("rmschedd" + std::to_string(schedd)).c_str()));
    job->queued(1767000000 + n);
    // The job keeps the credential it is given.
    auto* c = new Credential();
    const int user = n % users;
    c->uid(static_cast<uid_t>(2000 + user));
    c->gid(100);
    c->userName(string(("user" + std::to_string(user)).c_str()));
    c->groupName(string("users"));
    job->credential(*c);
    for (int k = 0; k < steps; ++k) {
        auto* st = new Step();
        st->id(string((id + "." + std::to_string(k)).c_str()));
        st->number(k);
        st->name(string(std::to_string(k).c_str()));
        st->state(Step::STATE_IDLE);
        st->prio(50);
        StepVars& v = st->getStepVars();
        v.jobClass = "batch";
        v.group = "research";
        v.account = ("acct" + std::to_string(user % 10)).c_str();
        v.initialDir = ("/home/user" + std::to_string(user)).c_str();
        v.executable = ("/home/user" + std::to_string(user) + "/bin/model").c_str();
        v.arguments = "-n 64 -input data.in";
        v.output = "model.$(jobid).out";
        v.error = "model.$(jobid).err";
        v.notifyUser = ("user" + std::to_string(user)).c_str();
        v.environment.insert(string("PATH=/usr/bin:/bin"));
        v.environment.insert(string("OMP_NUM_THREADS=4"));
        job->addStep(st);
    }
    return job;
}

// A schedd delivering its jobs' add events on one connection, each event's
// int read before the next, as the schedd's queue sends them.
class ScheddSender {
public:
    ScheddSender(const Cluster& c, int schedd) : schedd_(schedd), conn_(connectTo(c, scheddAddress(schedd))) {}
    bool ok() const { return conn_ != nullptr && ok_; }
    void add(int n, int steps, int users) {
        if (!ok()) return;
        AddJobRmEvent ev;
        ev.job(benchJob(schedd_, n, steps, users));
        ok_ = conn_->send(Outgoing(RmApiEventCmd).from(QV_XactSchedd).to(QV_XactResd).put([&](QvStream& s) {
            return ev.send(s) != 0;
        })) && conn_->readAck() == std::optional<int>(0);
    }
    // A query on the same connection: answered after the last event applied.
    Asked ask(const Outgoing& o) { return ok() ? ::ask(*conn_, o) : Asked(); }
    void close() {
        if (conn_) conn_->endOfTransmission();
    }

private:
    int schedd_;
    std::unique_ptr<PeerConnection> conn_;
    bool ok_ = true;
};

bool startCluster(benchmark::State& state, Cluster& cluster) {
    if (!cluster.start(false)) {
        state.SkipWithError("the resource manager did not come to listen");
        return false;
    }
    if (cluster.announceSchedds() != kSchedds) {
        state.SkipWithError("a schedd was not announced");
        return false;
    }
    return true;
}

void BM_OneStepJobs(benchmark::State& state) {
    for (auto _ : state) {
        Cluster cluster(clusterNodes(), 100, false);
        if (!startCluster(state, cluster)) break;
        ScheddSender sender(cluster, 0);
        int added = 0;
        for (int size : {3000, benchJobs()}) {
            while (added < size) sender.add(added++, 1, 100);
            if (!sender.ok()) {
                state.SkipWithError("a job event was not acknowledged");
                break;
            }
            // Applied when a query on the sender's connection is answered.
            Asked last = sender.ask(queryRequest(QueryJobQueueSummaryCmd, kQueryAll, {}));
            Jobs counted = last.body ? decodeJobs(*last.body) : Jobs();
            if (counted.steps != size) {
                std::fprintf(stderr, "summary: %d steps in %d summaries, ending %d, %zu bytes\n", counted.steps,
                             counted.jobs, counted.ending, last.bytes);
                state.SkipWithError("the trees do not hold every step");
            }
            const std::string base = "q31_" + std::to_string(size);
            put(state, base + "_named", share(cluster, queryRequest(QueryJobsCmd, kQueryAll, jobListing())));
            put(state, base + "_whole", share(cluster, queryRequest(QueryJobsCmd, kQueryAll, {})));
            state.counters[base + "_named_decode_ms"] =
                decodeShare(cluster, QueryJobsCmd, kQueryAll, queryRequest(QueryJobsCmd, kQueryAll, jobListing()));
            state.counters[base + "_whole_decode_ms"] =
                decodeShare(cluster, QueryJobsCmd, kQueryAll, queryRequest(QueryJobsCmd, kQueryAll, {}));
            Interface api(cluster);
            int listed = 0;
            state.counters[base + "_named_api_ms"] = api.median(QVR_JOBS_QUERY, kNoFilter, jobListing(), 5, listed);
            state.counters[base + "_whole_api_ms"] = api.median(QVR_JOBS_QUERY, kNoFilter, {}, 5, listed);
            if (listed != size) state.SkipWithError("the interface did not list every job");
        }
        sender.close();
        cluster.stop();
    }
}
BENCHMARK(BM_OneStepJobs)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FourStepJobs(benchmark::State& state) {
    const int senders = static_cast<int>(state.range(0));
    const int jobs = benchJobs();
    for (auto _ : state) {
        Cluster cluster(clusterNodes(), 100, false);
        if (!startCluster(state, cluster)) break;
        std::vector<std::unique_ptr<ScheddSender>> schedds;
        for (int i = 0; i < senders; ++i) schedds.push_back(std::make_unique<ScheddSender>(cluster, i));
        std::vector<Clock::time_point> done(static_cast<size_t>(senders));
        const Clock::time_point t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < senders; ++i)
            threads.emplace_back([&, i] {
                ScheddSender& s = *schedds[static_cast<size_t>(i)];
                for (int n = i; n < jobs; n += senders) s.add(n, 4, 100);
                s.ask(queryRequest(QueryJobQueueSummaryCmd, kQueryAll, {}));
                done[static_cast<size_t>(i)] = Clock::now();
            });
        for (std::thread& t : threads) t.join();
        const Clock::time_point end = *std::max_element(done.begin(), done.end());
        bool ok = true;
        for (auto& s : schedds) ok = ok && s->ok();
        if (!ok) state.SkipWithError("a job event was not acknowledged");
        // The last summary sent may have crossed other connections' last events.
        Asked all = schedds[0]->ask(queryRequest(QueryJobQueueSummaryCmd, kQueryAll, {}));
        if (!all.body || decodeJobs(*all.body).steps != 4 * jobs) state.SkipWithError("the trees do not hold every step");
        for (auto& s : schedds) s->close();
        state.counters["apply_rate"] = jobs / std::chrono::duration<double>(end - t0).count();
        state.counters["apply_s"] = std::chrono::duration<double>(end - t0).count();

        {
            auto c = connectTo(cluster, scheddAddress(1));
            if (c) ask(*c, queryRequest(QueryJobQueueSummaryCmd, kQueryAll, {}));
            std::vector<double> times;
            size_t bytes = 0;
            int seen = 0;
            for (int i = 0; c && i < 3; ++i) {
                Asked a = askRaw(*c, queryRequest(QueryJobsCmd, kQueryAll, {}));
                if (!a.body) break;
                times.push_back(a.ms);
                bytes = a.bytes;
                seen = decodeJobs(*a.body).jobs;
            }
            if (c) c->endOfTransmission();
            state.counters["q31_all_ms"] = median(times);
            state.counters["q31_all_bytes"] = static_cast<double>(bytes);
            state.counters["q31_all_jobs"] = seen;
        }
        put(state, "q231_all", share(cluster, queryRequest(QueryJobQueueSummaryCmd, kQueryAll, {})));
        put(state, "q231_user", share(cluster, queryRequest(QueryJobQueueSummaryCmd, kQueryUser, {})));
        {
            Interface api(cluster);
            int listed = 0;
            state.counters["q31_all_api_ms"] = api.median(QVR_JOBS_QUERY, kNoFilter, {}, 1, listed);
            if (listed != jobs) state.SkipWithError("the interface did not list every job");
            state.counters["q231_all_api_ms"] = api.median(QVR_JOBQ_SUMMARY_QUERY, kNoFilter, {}, 5, listed);
            state.counters["q231_user_api_ms"] = api.median(QVR_JOBQ_SUMMARY_QUERY, QVR_QUERY_USER, {}, 5, listed);
            if (listed != 100) state.SkipWithError("the interface did not list one summary per user");
        }
        state.counters["q31_all_decode_ms"] =
            decodeShare(cluster, QueryJobsCmd, kQueryAll, queryRequest(QueryJobsCmd, kQueryAll, {}), 1);
        state.counters["q231_user_decode_ms"] = decodeShare(cluster, QueryJobQueueSummaryCmd, kQueryUser,
                                                            queryRequest(QueryJobQueueSummaryCmd, kQueryUser, {}));
        {
            auto c = connectTo(cluster, scheddAddress(2));
            Asked a = c ? ask(*c, queryRequest(QueryJobQueueSummaryCmd, kQueryUser, {})) : Asked();
            state.counters["q231_user_summaries"] = a.body ? decodeJobs(*a.body).jobs : -1;
            if (c) c->endOfTransmission();
        }
        cluster.stop();
    }
}
BENCHMARK(BM_FourStepJobs)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

// The swarm's first reports of every node, then until the central manager
// has heard of all of them available.
bool reportAll(benchmark::State& state, Cluster& cluster, int nodes) {
    cluster.announceCentralManager();
    int rc = 0;
    cluster.swarm({"-k", "64", "-r", "1"}, rc);
    if (rc != 0 || !cluster.watch().waitAll(120)) {
        state.SkipWithError("the swarm's reports did not all apply");
        return false;
    }
    state.counters["nodes"] = nodes;
    return true;
}

void BM_MachineQueries(benchmark::State& state) {
    const int nodes = 1000;
    for (auto _ : state) {
        Cluster cluster(nodes, 10, false);
        if (!startCluster(state, cluster) || !reportAll(state, cluster, nodes)) break;
        put(state, "q32_named", share(cluster, queryRequest(QueryMachinesCmd, kQueryAll, machineListing())));
        put(state, "q32_whole", share(cluster, queryRequest(QueryMachinesCmd, kQueryAll, {})));
        put(state, "q230_named", share(cluster, queryRequest(QueryMachineGroupCmd, kQueryAll, groupListing())));
        put(state, "q230_whole", share(cluster, queryRequest(QueryMachineGroupCmd, kQueryAll, {})));
        put(state, "q18_named", share(cluster, queryRequest(QueryClustersCmd, kQueryAll, numbers(17101, 17111))));
        put(state, "q18_whole", share(cluster, queryRequest(QueryClustersCmd, kQueryAll, {})));
        const struct {
            const char* name;
            int command, type;
            std::vector<int> attributes;
        } forms[] = {
            {"q32_named", QueryMachinesCmd, QVR_MACHINES_QUERY, machineListing()},
            {"q32_whole", QueryMachinesCmd, QVR_MACHINES_QUERY, {}},
            {"q230_named", QueryMachineGroupCmd, QVR_MACHINE_GROUP_QUERY, groupListing()},
            {"q230_whole", QueryMachineGroupCmd, QVR_MACHINE_GROUP_QUERY, {}},
            {"q18_whole", QueryClustersCmd, QVR_CLUSTER_QUERY, {}},
        };
        Interface api(cluster);
        for (const auto& f : forms) {
            int listed = 0;
            state.counters[std::string(f.name) + "_api_ms"] = api.median(f.type, kNoFilter, f.attributes, reps(), listed);
            state.counters[std::string(f.name) + "_api_objects"] = listed;
            state.counters[std::string(f.name) + "_decode_ms"] =
                decodeShare(cluster, f.command, kQueryAll, queryRequest(f.command, kQueryAll, f.attributes));
        }
        cluster.stop();
    }
}
BENCHMARK(BM_MachineQueries)->Iterations(1)->Unit(benchmark::kSecond);

// The full machine query as a client makes it: connection, request, answer,
// the records decoded.
struct FullQuery {
    double list_ms = -1, share_ms = -1;
    size_t bytes = 0;
    std::unique_ptr<MachineRouter> list;
};
FullQuery fullMachineQuery(const Cluster& cluster) {
    FullQuery q;
    const Clock::time_point t0 = Clock::now();
    auto c = connectTo(cluster, scheddAddress(3));
    if (!c) return q;
    Asked a = ask(*c, queryRequest(QueryMachinesCmd, kQueryAll, {}));
    if (!a.body) return q;
    auto router = std::make_unique<MachineRouter>();
    if (!a.body->read([&](QvStream& s) { return router->route_machines(s) != 0; })) return q;
    q.list_ms = msOf(Clock::now() - t0);
    c->endOfTransmission();
    q.share_ms = a.ms;
    q.bytes = a.bytes;
    q.list = std::move(router);
    return q;
}

// The decoded records encoded again and decoded over a memory stream, in
// the answer's wire form and route word.
double inProcessRoundTrip(const MachineRouter& from, size_t& count) {
    const Clock::time_point t0 = Clock::now();
    datum d;
    d.dptr = nullptr;
    d.dsize = 0;
    {
        QvStream out(&d, XDR_ENCODE);
        out.routeFlag(0xC8000020u);
        int all = 0, n = static_cast<int>(from.machines().size()), groups = 0;
        bool ok = out.route(all) && out.route(n);
        for (size_t i = 0; ok && i < from.machines().size(); ++i) {
            string name = from.machineNames()[i];
            ok = out.route(name) && from.machines()[i]->route(out);
        }
        ok = ok && out.route(groups) && out.endofrecord(TRUE);
        if (!ok) return -1;
    }
    {
        QvStream in(&d, XDR_DECODE);
        in.routeFlag(0xC8000020u);
        MachineRouter back;
        if (!back.route_machines(in)) count = 0;
        else count = back.machines().size();
    }
    std::free(d.dptr);
    return msOf(Clock::now() - t0);
}

void BM_FullCluster(benchmark::State& state) {
    const int nodes = clusterNodes();
    // The applied reports' latency lines.
    setenv("QV_REPORT_BENCH_DEBUG", "0x80000", 0);
    const std::string latency = "applied ";
    for (auto _ : state) {
        Cluster cluster(nodes, 100, false);
        if (!startCluster(state, cluster) || !reportAll(state, cluster, nodes)) break;

        int listed_api = 0;
        malloc_trim(0);
        const long long before = selfRss();
        FullQuery q = fullMachineQuery(cluster);
        if (!q.list || q.list->machines().size() != static_cast<size_t>(nodes))
            state.SkipWithError("the full machine query did not list every machine");
        const long long peak = selfRss();
        size_t again = 0;
        const double inproc = q.list ? inProcessRoundTrip(*q.list, again) : -1;
        if (q.list && again != q.list->machines().size()) state.SkipWithError("the in-process round trip lost records");
        q.list.reset();
        const long long after = selfRss();
        malloc_trim(0);
        const long long trimmed = selfRss();
        state.counters["full32_list_ms"] = q.list_ms;
        state.counters["full32_share_ms"] = q.share_ms;
        state.counters["full32_bytes"] = static_cast<double>(q.bytes);
        state.counters["inproc_ms"] = inproc;
        state.counters["list_ratio"] = inproc > 0 ? q.list_ms / inproc : -1;
        state.counters["client_rss_mb_before"] = mb(before);
        state.counters["client_rss_mb_peak"] = mb(peak);
        state.counters["client_rss_mb_after"] = mb(after);
        state.counters["client_rss_mb_after_trimmed"] = mb(trimmed);

        {
            Interface api(cluster);
            api.median(QVR_CLUSTER_QUERY, kNoFilter, {}, 1, listed_api);
            malloc_trim(0);
            const long long api_before = selfRss();
            state.counters["full32_api_ms"] = api.list(QVR_MACHINES_QUERY, kNoFilter, {}, listed_api);
            const long long api_peak = selfRss();
            api.free();
            const long long api_after = selfRss();
            malloc_trim(0);
            state.counters["full32_api_objects"] = listed_api;
            state.counters["api_rss_mb_before"] = mb(api_before);
            state.counters["api_rss_mb_peak"] = mb(api_peak);
            state.counters["api_rss_mb_after"] = mb(api_after);
            state.counters["api_rss_mb_after_trimmed"] = mb(selfRss());
        }
        state.counters["full32_decode_ms"] =
            decodeShare(cluster, QueryMachinesCmd, kQueryAll, queryRequest(QueryMachinesCmd, kQueryAll, {}), 1);
        state.counters["api_list_ratio"] =
            inproc > 0 ? state.counters["full32_api_ms"] / inproc : -1;
        state.counters["q230_ms"] = share(cluster, queryRequest(QueryMachineGroupCmd, kQueryAll, {}), 5).ms;
        state.counters["q18_ms"] = share(cluster, queryRequest(QueryClustersCmd, kQueryAll, {}), 5).ms;

        // The swarm again: its burst, then two rounds at nodes / 10 s.
        const size_t burst_end = cluster.logFigures(latency).size() + static_cast<size_t>(nodes);
        int rc = 0;
        std::thread swarm([&] { cluster.swarm({"-k", "64", "-r", "3", "-i", "10"}, rc); });
        const Clock::time_point bound = Clock::now() + std::chrono::seconds(120);
        while (cluster.logFigures(latency).size() < burst_end + static_cast<size_t>(nodes) / 10 &&
               Clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t from = cluster.logFigures(latency).size();
        const Clock::time_point t0 = Clock::now();
        int listed = 0;
        for (int i = 0; i < 4; ++i) {
            FullQuery f = fullMachineQuery(cluster);
            if (f.list) listed += static_cast<int>(f.list->machines().size());
        }
        const double queries_s = std::chrono::duration<double>(Clock::now() - t0).count();
        const size_t to = cluster.logFigures(latency).size();
        swarm.join();
        if (rc != 0) state.SkipWithError("the swarm did not deliver every report");
        if (listed != 4 * nodes) state.SkipWithError("a query during the rounds did not list every machine");
        const std::vector<double> us = cluster.logFigures(latency);
        std::vector<double> during, quiet;
        for (size_t i = burst_end; i < us.size(); ++i) (i >= from && i < to ? during : quiet).push_back(us[i] / 1000);
        state.counters["queries_s"] = queries_s;
        state.counters["apply_p99_ms"] = p99(during);
        state.counters["apply_during"] = static_cast<double>(during.size());
        state.counters["apply_p99_quiet_ms"] = p99(quiet);
        cluster.stop();
    }
}
BENCHMARK(BM_FullCluster)->Iterations(1)->Unit(benchmark::kSecond);

// Accepts connections and never reads from them.
class StalledScheduler {
public:
    explicit StalledScheduler(const char* address) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) return;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) == 1) {
                    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) accepted_.push_back(c);
                }
            }
        });
    }
    ~StalledScheduler() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int c : accepted_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> accepted_;
    std::thread thread_;
};

SchedulerRegistration* registration(const std::string& id, const char* host, int port) {
    auto* r = new SchedulerRegistration();
    r->scheduler_id = string(id.c_str());
    r->scheduler_hostname = string(host);
    r->scheduler_port = port;
    return r;
}

void raise(SchedulerRegistrationManager& m, RmEvent* e) {
    e->get_ref(nullptr);
    m.lock().p();
    m.queueEvent(e);
    m.lock().v();
}

// A scheduler that answers every 203 with 0 and counts what it got.
struct Scheduler {
    Peer peer;
    int port = -1;
    std::atomic<long> events{0};
    explicit Scheduler(const char* address) {
        peer.on(RmApiEventCmd, [this](Exchange& x) {
            x.answer(0);
            ++events;
        });
        peer.keepBodies(false);
        port = peer.listenTcp(address);
    }
    // Polls the count until n came or the bound passed.
    bool waitFor(long n, int bound_s) {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(bound_s);
        while (events < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return events >= n;
    }
};

// Raises the events as fast as the schedulers that read keep up within
// their bounded queues (a raise waits while one of theirs is near the
// limit); the largest count the slow one's queue reached.
int raiseAll(SchedulerRegistrationManager& m, const std::vector<SchedulerRegistration*>& readers,
             SchedulerRegistration* slow, int events, const std::function<RmEvent*(int)>& make) {
    const int near = m.eventQueueLimit() - 64;
    int slow_max = 0;
    for (int i = 0; i < events; ++i) {
        while (i % 16 == 0) {
            m.lock().p();
            int most = 0;
            for (SchedulerRegistration* r : readers) most = std::max(most, m.queuedEvents(r));
            if (slow != nullptr) slow_max = std::max(slow_max, m.queuedEvents(slow));
            m.lock().v();
            if (most < near) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        raise(m, make(i));
    }
    return slow_max;
}

void BM_Delivery(benchmark::State& state) {
    const int events = benchJobs();
    const int machines = std::min(events, 1000);
    const char* addresses[] = {"127.0.96.1", "127.0.96.2", "127.0.96.3", "127.0.96.4", "127.0.96.5"};
    std::string lines = swarmAddress(0);
    lines += " swarm0\n";
    BenchHosts hosts(lines);
    // Machine records with a startd's full report, as the daemon holds them.
    std::vector<QvMachine*> records;
    {
        SwarmNodes swarm;
        std::string why;
        std::vector<unsigned char> report;
        if (swarm.build("swarm", 0, 1, "frame", 1, why)) report = swarm.report(0);
        if (report.empty()) {
            state.SkipWithError("no swarm report");
            return;
        }
        for (int i = 0; i < machines; ++i) {
            QvMachine* m = QvMachine::get_machine(("dswarm" + std::to_string(i)).c_str());
            auto* gi = new QvMachineGroupInstance;
            gi->get_ref("bench");
            datum d;
            d.dptr = reinterpret_cast<char*>(report.data());
            d.dsize = static_cast<int>(report.size());
            {
                QvStream in(&d, XDR_DECODE);
                in.routeFlag(SwarmNodes::routeWord());
                if (!gi->route(in) || !m->route(in)) state.SkipWithError("a report did not decode");
                d.dptr = nullptr;
                d.dsize = 0;
            }
            gi->rel_ref("bench");
            records.push_back(m);
        }
    }
    auto update = [&](int i) -> RmEvent* {
        auto* e = new MachineUpdateRmEvent();
        e->machine(records[static_cast<size_t>(i % machines)]);
        return e;
    };
    for (auto _ : state) {
        std::vector<std::unique_ptr<Scheduler>> peers;
        for (const char* a : addresses) {
            peers.push_back(std::make_unique<Scheduler>(a));
            if (peers.back()->port <= 0) state.SkipWithError("a scheduler peer did not listen");
        }
        {
            datum d;
            d.dptr = nullptr;
            d.dsize = 0;
            QvStream out(&d, XDR_ENCODE);
            RmEvent* e = update(0);
            e->get_ref(nullptr);
            out.routeFlag(OutboundTransAction::makeRouteFlag(QV_XactResd, QV_XactAPI, RmApiEventCmd));
            e->send(out);
            out.endofrecord(TRUE);
            state.counters["event_bytes"] = d.dsize;
            e->rel_ref(nullptr);
            std::free(d.dptr);
        }
        // All five take every event.
        {
            SchedulerRegistrationManager m;
            m.eventOrigin(QV_XactResd);
            std::vector<SchedulerRegistration*> readers;
            for (size_t i = 0; i < peers.size(); ++i) {
                const std::string id = "sched" + std::to_string(i);
                m.addSchedulerRegistration(registration(id, addresses[i], peers[i]->port));
                readers.push_back(m.getSchedulerRegistration(string(id.c_str())));
            }
            const Clock::time_point t0 = Clock::now();
            malloc_trim(0);
            const long long rss0 = selfRss();
            raiseAll(m, readers, nullptr, events, update);
            bool all = true;
            for (auto& p : peers) all = all && p->waitFor(events, 120);
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            state.counters["rss_growth_mb_all_read"] = mb(selfRss() - rss0);
            if (!all) state.SkipWithError("a scheduler did not get every event");
            state.counters["rate"] = 5.0 * events / s;
            m.drainDeliveries();
        }
        // One of the five stalls.
        {
            StalledScheduler stalled(addresses[4]);
            SchedulerRegistrationManager m;
            m.eventOrigin(QV_XactResd);
            std::vector<SchedulerRegistration*> readers;
            for (size_t i = 0; i < 4; ++i) {
                const std::string id = "sched" + std::to_string(i);
                m.addSchedulerRegistration(registration(id, addresses[i], peers[i]->port));
                readers.push_back(m.getSchedulerRegistration(string(id.c_str())));
            }
            m.addSchedulerRegistration(registration("stalled", addresses[4], stalled.port()));
            SchedulerRegistration* slow = m.getSchedulerRegistration(string("stalled"));
            malloc_trim(0);
            const long long rss0 = selfRss();
            const Clock::time_point t0 = Clock::now();
            const int queued_max = raiseAll(m, readers, slow, events, update);
            bool all = true;
            for (size_t i = 0; i < 4; ++i) all = all && peers[i]->waitFor(2L * events, 120);
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            const long long rss1 = selfRss();
            if (!all) state.SkipWithError("a scheduler did not get every event while another stalled");
            state.counters["stalled_rate"] = 4.0 * events / s;
            state.counters["stalled_queued_max"] = queued_max;
            state.counters["stalled_enabled"] = slow->queue_enabled;
            state.counters["queue_limit"] = m.eventQueueLimit();
            state.counters["rss_growth_mb"] = mb(rss1 - rss0);
        }
        for (auto& p : peers) p->peer.stop();
    }
}
BENCHMARK(BM_Delivery)->Iterations(1)->Unit(benchmark::kSecond);

// One run of the job queue command as a child, its output read from a pipe:
// milliseconds from the spawn to its exit (-1: it failed), the bytes it
// printed and its peak resident memory (kB).
struct CommandRun {
    double ms = -1;
    double user_ms = 0, sys_ms = 0;
    size_t bytes = 0;
    long rss_kb = 0;
};

CommandRun runQvrq(const Cluster& cluster, const std::vector<std::string>& args) {
    std::vector<std::string> words{QV_QVRQ_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QV_MASTER_CFG=" + cluster.root() + "/etc/Quarv.cfg");
    env.push_back("QV_NODE_NAME=rmschedd0");
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    CommandRun r;
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const Clock::time_point t0 = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        r.bytes += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
    r.ms = seconds(Clock::now() - t0) * 1000;
    r.user_ms = use.ru_utime.tv_sec * 1e3 + use.ru_utime.tv_usec / 1e3;
    r.sys_ms = use.ru_stime.tv_sec * 1e3 + use.ru_stime.tv_usec / 1e3;
    r.rss_kb = use.ru_maxrss;
    return r;
}

// The median and the 95th percentile of 20 runs (one unmeasured first), and
// the last run's bytes and peak memory; false when a run failed.
bool qvrqFigures(benchmark::State& state, const Cluster& cluster, const std::string& name,
                 const std::vector<std::string>& args) {
    runQvrq(cluster, args);
    std::vector<double> ms, user, sys;
    CommandRun last;
    for (int i = 0; i < 20; ++i) {
        last = runQvrq(cluster, args);
        if (last.ms < 0) {
            state.SkipWithError(("qvrq " + name + " failed").c_str());
            return false;
        }
        ms.push_back(last.ms);
        user.push_back(last.user_ms);
        sys.push_back(last.sys_ms);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(user.begin(), user.end());
    std::sort(sys.begin(), sys.end());
    state.counters[name + "_user_ms"] = user[user.size() / 2];
    state.counters[name + "_sys_ms"] = sys[sys.size() / 2];
    state.counters[name + "_ms"] = ms[ms.size() / 2];
    state.counters[name + "_p95_ms"] = ms[ms.size() * 95 / 100];
    state.counters[name + "_bytes"] = static_cast<double>(last.bytes);
    state.counters[name + "_rss_kb"] = static_cast<double>(last.rss_kb);
    return true;
}

// BM_Qvrq: the job queue command itself, as root with the cluster secret (a
// daemon to the resource manager), over one-step jobs of 100 users filled
// through 203 as in BM_OneStepJobs.
//   qvrq_<jobs>_std_ms, _p95_ms   the standard listing   bound: 28.5 / 95 ms
//   qvrq_<jobs>_std_bytes, _rss_kb   its output, its peak resident memory
//   ..._user_ms, _sys_ms          the command's own processor time (medians)
//   qvrq_<jobs>_S_user_ms         -S user                bound: 15 ms (10,000)
//   qvrq_<jobs>_l_ms              -l of every job (no bound)
//   qvrq_v_ms                     -v: the process start and its frame alone
void BM_Qvrq(benchmark::State& state) {
    for (auto _ : state) {
        setenv("QV_REPORT_BENCH_CONFIG", "RESOURCE_MGR_LIST = rmreport", 1);
        Cluster cluster(clusterNodes(), 100, false);
        unsetenv("QV_REPORT_BENCH_CONFIG");
        if (!startCluster(state, cluster)) break;
        ScheddSender sender(cluster, 0);
        if (!qvrqFigures(state, cluster, "qvrq_v", {"-v"})) break;
        int added = 0;
        for (int size : {3000, benchJobs()}) {
            while (added < size) sender.add(added++, 1, 100);
            Asked last = sender.ask(queryRequest(QueryJobQueueSummaryCmd, kQueryAll, {}));
            if (!sender.ok() || !last.body || decodeJobs(*last.body).steps != size) {
                state.SkipWithError("the trees do not hold every step");
                break;
            }
            const std::string base = "qvrq_" + std::to_string(size);
            if (!qvrqFigures(state, cluster, base + "_std", {}) ||
                !qvrqFigures(state, cluster, base + "_S_user", {"-S", "user"}) ||
                !qvrqFigures(state, cluster, base + "_l", {"-l"}))
                break;
        }
        sender.close();
        cluster.stop();
    }
}
BENCHMARK(BM_Qvrq)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // The decoder makes summaries only when their object file is linked in.
    { JobSummary linked(string("")); }
    char tmpl[] = "/tmp/rmquery-secret-XXXXXX";
    return rmbench::runWithClusterSecret(argc, argv, tmpl);
}
