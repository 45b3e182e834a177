// A step's part of a tree of startds in process: a 158 of N machines from
// its one direct child (N = 100, 1,000 and 10,000), decoded, merged and the
// whole set sent up to a peer playing the parent startd on loopback. Per
// cycle: the receiver's time, the decode alone, how long the children's
// status lock was held (the longest wait of a thread taking it meanwhile),
// and the time until the parent had the set. The HIERARCHICAL_STATUS record
// is written twice a cycle (open and reset): the cycle with and without a
// status file, and one save alone, give its share. The ratio of the
// 10,000 case to the 1,000 case is printed at the end, with the merge's
// share (the receiver's CPU time less the decode's).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchHosts.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/ConnectionStream.h"
#include "fwork/HostResolver.h"
#include "job/Job.h"
#include "job/StatusFile.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/HierarchicalStatusUpdateInboundTransaction.h"
#include "startd/PendingTxTimer.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {

constexpr const char* Local = "hb-node";
constexpr const char* ParentName = "hb-parent";
constexpr const char* ParentAddress = "127.0.0.71";
constexpr const char* Kid = "hb-kid";
// Both the step and the header of the child's list carry this dispatch time, so the list belongs
// to the run of the step it is sent to.
constexpr time_t Dispatch = 1700000900;

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
// This thread's CPU time: steadier than the wall clock on a busy machine.
double threadCpuMs() {
    timespec ts{};
    // Time spent blocked is not counted, nor is the work of the writer and probe threads. 2 s and
    // 500,000 ns give 2000.5.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The per-cycle figures of each run, for the ratio printed at the end.
std::mutex results_lock;
// Keys are a figure, a machine count and, for the cycle runs, "file" or "nofile", as in "cycle
// 1000 file"; the save has just "save". The library may call a benchmark function several times
// while it settles the iteration count, and each call overwrites the entry, so the last one stays.
std::map<std::string, double> results;

class QuietStep : public StartdStep {
public:
    void cleanup_dir(unsigned) override {}
    void queueBarrier(QvMachine*) override {}
};

// The daemon and the parent, made once.
struct Node {
    Node() {
        HostResolver::setLocalName(Local);
        d.pending_tx_wait = 3600;
        for (const char* m : {Local, ParentName, Kid}) QvMachine::get_machine(m)->setVersion(238);
        parent.keepBodies(false);
        // The size is stored before the count goes up, so a thread that sees the new count also
        // finds the size of that list. The handler is registered before the peer listens.
        parent.on(HierarchicalStatusCmd, [this](Exchange& x) {
            last_bytes = x.request().body.size();
            x.answer(1);
            ++lists;
        });
        // The port comes from the listener, so it is known only now. Setting it here makes it the
        // startd port for the whole process, which leads the step's send to the peer.
        QvMachine::startd_stream_port = parent.listenTcp(ParentAddress);
    }
    Startd d{1};
    Peer parent;
    std::atomic<size_t> last_bytes{0};
    std::atomic<int> lists{0};
};

// Made at the first call and never deleted, so the handler's captured pointer stays valid until
// the process ends. The first call must come after main has set up the hosts file and the threads.
Node& node() {
    static Node* n = new Node;
    return *n;
}

// Machine i of a list: numbered as clusters name their nodes, or with
// QV_HIER_BENCH_NAMES=scattered eight letters drawn from i (names whose
// machine-table hash, h * 5 + byte, spreads them; numbered names share
// hash values, about 3 names a value at 1,000 and 6 at 10,000).
std::string machineName(int i) {
    static const bool scattered = [] {
        const char* e = std::getenv("QV_HIER_BENCH_NAMES");
        return e != nullptr && std::string(e) == "scattered";
    }();
    if (!scattered) return "hb-m" + std::to_string(i);
    std::string name = "hb-";
    // Products wrap at 64 bits, so the same i gives the same name in every list. The top five bits
    // pick the letter: for i = 1 they are 10011, which is 19 and gives 't'. Values 26 to 31 fold
    // back onto 'a' to 'f'.
    uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    for (int k = 0; k < 8; ++k) {
        name += static_cast<char>('a' + (x >> 59) % 26);
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 31;
    }
    return name;
}

// The child's 158 of n machines (the child first), as one record's bytes.
std::vector<unsigned char> childList(const std::string& id, int n) {
    char tmpl[] = "/tmp/qv-hier-bench-XXXXXX";
    const int fd = mkstemp(tmpl);
    {
        // The stream lives only in this block, so it is gone before the file is read back below.
        QvStream s(new FileDesc(fd), 30);
        s.encode();
        string sid(id.c_str());
        time_t when = Dispatch;
        int v = 238, acct = 0, terminating = 0;
        // The order and widths of these five fields are the record's layout. BM_DecodeChildList
        // reads them back in the same order, so a change here needs one there.
        s.route(sid);
        s.route32(when);
        s.route(v);
        s.route(acct);
        s.route(terminating);
        AttributedSetX<QvMachine, Status> set;
        for (int i = 0; i < n; ++i) {
            // The child counts as one of the n machines: n = 100 gives hb-kid and then hb-m1 to
            // hb-m99.
            const std::string name = i == 0 ? std::string(Kid) : machineName(i);
            QvMachine* m = QvMachine::get_machine(name.c_str());
            m->setVersion(238);
            UiLink<QvMachine>* c = nullptr;
            set.insert_last(*m, c);
            set.attribute(*m, c)->state(Status::STATE_RUNNING);
        }
        set.routeFastPath(s);
        s.endofrecord(TRUE);
    }
    std::ifstream in(tmpl, std::ios::binary);
    // The extra parentheses around the first iterator are needed; without them the line would
    // declare a function instead of a vector.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(tmpl);
    return bytes;
}

// The step on this node at level 1 with one direct child.
struct TreeStep {
    TreeStep(const std::string& id, const std::string& dir) {
        job = new Job;
        job->get_ref("bench");
        step = new QuietStep;
        step->id(string(id.c_str()));
        step->dispatched(Dispatch);
        step->pendingTxTimer()->stepToBeMonitored(step->id());
        job->addStep(step);
        job->scheddHost(string("hb-schedd"));
        QvMachine* m = QvMachine::get_machine(Local);
        UiLink<QvMachine>* cursor = nullptr;
        step->machineStatus().insert_last(*m, cursor);
        // The step's own status is the very entry its machine set holds for this node, not a
        // second object, so the state set on the next line shows in both.
        step->status(step->machineStatus(*m));
        step->status()->state(Status::STATE_RUNNING);
        step->level(1);
        step->parentNode(string(ParentName));
        Vector<string> all(0, 5);
        all.insert(string(Local));
        all.insert(string(Kid));
        step->allChildren(all);
        // The vector above names this node as well as its child, two names in all, while this
        // count covers the direct child alone.
        step->children(1);
        // An empty directory name means no status file is attached; the cycle without a file runs
        // that way.
        if (!dir.empty()) {
            auto* f = new StatusFile(string(id.c_str()), string(dir.c_str()));
            f->create();
            step->statusFile(f);
        }
        // The receiving transaction is given a connection and the sending machine but no step, so
        // the step has to be in the daemon's table under the id in the list. It is entered last,
        // when it is complete.
        node().d.Starters.addEntry(step);
    }
    ~TreeStep() {
        // The table lets go of the step before the job's reference is dropped, so it never holds a
        // step whose job has gone.
        node().d.Starters.removeEntry(step);
        job->rel_ref("bench");
    }
    Job* job;
    QuietStep* step;
};

std::string tempDir() {
    char tmpl[] = "/tmp/qv-hier-bench-dir-XXXXXX";
    return mkdtemp(tmpl);
}

// range(0): machines in the child's list; range(1): 1 with a status file.
void BM_ChildListIntoTheStep(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool with_file = state.range(1) != 0;
    Node& nd = node();
    const std::string dir = with_file ? tempDir() : std::string();
    // With 1,000 machines and a file the id is hb.1000.1. The step and the encoded list must share
    // it.
    const std::string id = "hb." + std::to_string(n) + "." + (with_file ? "1" : "0");
    TreeStep t(id, dir);
    // Encoded once, outside the loop; every cycle sends the same bytes.
    const std::vector<unsigned char> bytes = childList(id, n);
    std::vector<double> local, receive, receive_cpu, held, up;
    for (auto _ : state) {
        // This node's own status opens the cycle.
        const auto l0 = Clock::now();
        t.step->HStatusLock();
        t.step->updateHierarchicalStatus(*t.step->status());
        t.step->HStatusUnLock();
        local.push_back(msSince(l0));
        // Read before any of the child's bytes are sent, so the wait further down cannot miss the
        // list this cycle sends up.
        const int before = nd.lists.load();

        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            state.SkipWithError("socketpair");
            break;
        }
        // A large list can exceed what the socket buffers, so a write on the receiving thread
        // could block with nobody reading. The loop carries on after short writes and gives up
        // when a write fails.
        std::thread child([&] {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t w = write(sv[1], bytes.data() + done, bytes.size() - done);
                if (w <= 0) break;
                done += static_cast<size_t>(w);
            }
        });
        std::atomic<bool> running{true};
        // A plain double is enough: the probe alone writes it, and it is read only after the probe
        // has been joined.
        double longest = 0;
        // Takes the lock every 20 us: its longest wait is the hold.
        std::thread probe([&] {
            while (running.load()) {
                // The figure includes taking and releasing the lock, so it is above zero even when
                // nobody else holds it. A hold that begins during the sleep is seen only from the
                // sleep's end on.
                const auto t0 = Clock::now();
                t.step->HStatusLockRead();
                t.step->HStatusUnLock();
                longest = std::max(longest, msSince(t0));
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        const double c0 = threadCpuMs();
        const auto t0 = Clock::now();
        {
            // The stream takes sv[0] and is destroyed inside this block, so its teardown is part
            // of the receive time. The other end, sv[1], is closed by hand once the writer has
            // been joined.
            ConnectionStream server(new FileDesc(sv[0]), 30);
            HierarchicalStatusUpdateInboundTransaction rx(server, QvMachine::get_machine(Kid));
            rx.do_command();
            if (rx.ack != 1) state.SkipWithError("the list was not taken");
        }
        const auto t1 = Clock::now();
        receive_cpu.push_back(threadCpuMs() - c0);
        running = false;
        probe.join();
        child.join();
        close(sv[1]);
        while (nd.lists.load() == before) std::this_thread::sleep_for(std::chrono::microseconds(50));
        receive.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // Counted from the receiver's return, so a set that reached the parent before that shows
        // as about zero. The wait above polls every 50 us, which limits how fine this figure is.
        up.push_back(msSince(t1));
        held.push_back(longest);
    }
    // Takes a copy, so the caller's samples keep their order. With an even count it returns the
    // upper of the two middle values: 4, 1, 3, 2 gives 3. No samples, as when the first cycle
    // fails, gives 0.
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["local_ms"] = median(local);
    state.counters["receive_ms"] = median(receive);
    state.counters["receive_cpu_ms"] = median(receive_cpu);
    state.counters["lock_held_ms"] = median(held);
    state.counters["lock_held_max_ms"] = held.empty() ? 0 : *std::max_element(held.begin(), held.end());
    state.counters["sent_up_ms"] = median(up);
    state.counters["list_bytes"] = static_cast<double>(bytes.size());
    state.counters["up_bytes"] = static_cast<double>(nd.last_bytes.load());
    {
        std::lock_guard<std::mutex> g(results_lock);
        // The cycle is the sum of three medians, not the median of the summed cycles.
        results["cycle " + std::to_string(n) + (with_file ? " file" : " nofile")] =
            median(local) + median(receive) + median(up);
        results["local " + std::to_string(n) + (with_file ? " file" : " nofile")] = median(local);
        results["receive " + std::to_string(n) + (with_file ? " file" : " nofile")] = median(receive);
        results["cpu " + std::to_string(n) + (with_file ? " file" : " nofile")] = median(receive_cpu);
    }
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}
// The two 1,000 cases differ only in the status file, and the 1,000 and 10,000 cases with a file
// feed the ratios in main; dropping one silences its line there. Real time is used because much of
// a cycle is spent waiting for other threads.
BENCHMARK(BM_ChildListIntoTheStep)
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// The decoding of the same list alone, as the receiver reads it.
void BM_DecodeChildList(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // No step is registered for this id, since the bytes are only decoded and never handed to a
    // transaction.
    const std::vector<unsigned char> bytes = childList("hb.decode." + std::to_string(n), n);
    std::vector<double> cpu;
    for (auto _ : state) {
        const double c0 = threadCpuMs();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            state.SkipWithError("socketpair");
            break;
        }
        std::thread child([&] {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t w = write(sv[1], bytes.data() + done, bytes.size() - done);
                if (w <= 0) break;
                done += static_cast<size_t>(w);
            }
        });
        {
            QvStream s(new FileDesc(sv[0]), 30);
            s.decode();
            string sid;
            time_t when = 0;
            int v = 0, acct = 0, terminating = 0;
            AttributedSetX<QvMachine, Status> set;
            // The chain stops at the first field that fails. The count check below it then catches
            // a list that decodes but comes out with a different number of machines.
            const bool ok = s.route(sid) && s.route32(when) && s.route(v) && s.route(acct) && s.route(terminating) &&
                            set.routeFastPath(s) && s.skiprecord();
            if (!ok || set.count() != n) state.SkipWithError("the list does not decode");
        }
        cpu.push_back(threadCpuMs() - c0);
        child.join();
        close(sv[1]);
    }
    std::sort(cpu.begin(), cpu.end());
    // With no samples no entry is stored, and main then leaves out the lines that need it.
    if (!cpu.empty()) {
        state.counters["decode_cpu_ms"] = cpu[cpu.size() / 2];
        std::lock_guard<std::mutex> g(results_lock);
        results["decode " + std::to_string(n)] = cpu[cpu.size() / 2];
    }
}
BENCHMARK(BM_DecodeChildList)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One save of the HIERARCHICAL_STATUS record (a cycle makes two).
void BM_HierarchicalStatusSave(benchmark::State& state) {
    const std::string dir = tempDir();
    StatusFile f(string("hb.save.0"), string(dir.c_str()));
    f.create();
    int v = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        // Flips between the two states, so successive saves write different values, as the open
        // and the reset of a cycle do.
        v = v == Status::STATE_RUNNING ? Status::STATE_UNINITIALIZED : Status::STATE_RUNNING;
        if (f.save(StatusFile::HIERARCHICAL_STATUS, v) != StatusFile::STATUS_FILE_OK) {
            state.SkipWithError("save");
            break;
        }
    }
    if (state.iterations() > 0) {
        std::lock_guard<std::mutex> g(results_lock);
        // Mean milliseconds for one save, loop overhead included: 1,000 saves in 5 ms give 0.005.
        // The check above keeps the divisor from being zero.
        results["save"] = msSince(t0) / static_cast<double>(state.iterations());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_HierarchicalStatusSave)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    BenchHosts hosts("127.0.0.70 hb-node\n127.0.0.71 hb-parent\n127.0.0.72 hb-kid\n");
    // A new thread inherits the signal mask of its creator, so the signals are blocked before the
    // benchmarks start any.
    SignalThread::block_signals();
    Thread::init_origin_thread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::lock_guard<std::mutex> g(results_lock);
    // A figure that was not measured, for example because a filter left its benchmark out, reads
    // as 0, and the checks below then skip the line instead of dividing by it.
    auto at = [](const std::string& k) {
        auto it = results.find(k);
        return it == results.end() ? 0.0 : it->second;
    };
    if (at("receive 1000 file") > 0 && at("receive 10000 file") > 0) {
        // Ten times the machines gives about 10 when the cost is linear and about 100 when it is
        // quadratic. The bound of 12 is only printed; the exit code does not depend on it.
        std::printf("linear check: receive 10,000 / 1,000 = %.2f (at most 12 expected)\n",
                    at("receive 10000 file") / at("receive 1000 file"));
        std::printf("linear check: cycle 10,000 / 1,000 = %.2f (at most 12 expected)\n",
                    at("cycle 10000 file") / at("cycle 1000 file"));
        std::printf("linear check: receiver CPU 10,000 / 1,000 = %.2f (at most 12 expected)\n",
                    at("cpu 10000 file") / at("cpu 1000 file"));
        // The merge is found by subtraction. With receiver CPU of 30 ms and decode of 20 ms at
        // 10,000, and 3 ms and 2 ms at 1,000, the line shows 10.00 ms / 1.00 ms = 10.00.
        if (at("decode 1000") > 0 && at("decode 10000") > 0)
            std::printf("  of which decode CPU 10,000 / 1,000 = %.2f; merge and set sent up (receiver CPU less "
                        "decode) %.2f ms / %.2f ms = %.2f\n",
                        at("decode 10000") / at("decode 1000"), at("cpu 10000 file") - at("decode 10000"),
                        at("cpu 1000 file") - at("decode 1000"),
                        (at("cpu 10000 file") - at("decode 10000")) / (at("cpu 1000 file") - at("decode 1000")));
    }
    if (at("cycle 1000 file") > 0 && at("cycle 1000 nofile") > 0)
        std::printf("HIERARCHICAL_STATUS at 1,000: cycle %.3f ms with the file, %.3f ms without; local status "
                    "%.3f ms / %.3f ms, list %.3f ms / %.3f ms\n",
                    at("cycle 1000 file"), at("cycle 1000 nofile"), at("local 1000 file"), at("local 1000 nofile"),
                    at("receive 1000 file"), at("receive 1000 nofile"));
    // A save of 0.01 ms against a cycle of 4 ms prints 0.50%: two saves are 0.02 ms.
    if (at("save") > 0 && at("cycle 1000 file") > 0)
        std::printf("HIERARCHICAL_STATUS: one save %.4f ms; 2 a cycle per node (open, reset) = %.2f%% of a "
                    "1,000-machine cycle\n",
                    at("save"), 100.0 * 2 * at("save") / at("cycle 1000 file"));
    return 0;
}
