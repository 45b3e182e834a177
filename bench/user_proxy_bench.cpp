// The user proxy: from spawn to ready (spawn as root, the credential, the
// re-exec as the user, the ready flag), and a relay of one large file from a
// "-r" proxy through a loopback TCP connection into a "-w" proxy, beside a
// plain read and write loop copying the same file into another over a
// loopback socket. Run as root: the benchmark makes its user with useradd and
// removes it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/common/JobCommandFile.h"
#include "fwork/ConnectionStream.h"
#include "job/Credential.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "util/QvError.h"
#include "schedd/UserProxyProcess.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/ProcessMgr.h"
#include "util/testing/RunProgram.h"

namespace fs = std::filesystem;

namespace {

struct BenchUser {
    std::string name, home, scratch;
    uid_t uid = 0;
    gid_t gid = 0;
    BenchUser() {
        char t[] = "/tmp/qvupb-XXXXXX";
        scratch = mkdtemp(t);
        fs::permissions(scratch, fs::perms(0755));
        name = "qvpb" + std::to_string(getpid() % 1000000);
        home = scratch + "/home";
        if (qvtest::runProgram({"useradd", "-m", "-d", home, "-s", "/bin/sh", name}, true) == 0)
            if (const passwd* pw = getpwnam(name.c_str())) {
                uid = pw->pw_uid;
                gid = pw->pw_gid;
            }
        std::ofstream(scratch + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << scratch << "/Quarv_config\n";
        std::ofstream(scratch + "/Quarv_config") << "BIN = " << fs::path(QV_QVUSERPROXY).parent_path().string() << "\n";
        setenv("QV_MASTER_CFG", (scratch + "/Quarv.cfg").c_str(), 1);
    }
    ~BenchUser() {
        (void)qvtest::runProgram({"userdel", "-r", name}, true);
        fs::remove_all(scratch);
    }
};

BenchUser& user() {
    static BenchUser u;
    return u;
}

RkJob* job() {
    static RkJob* j = [] {
        auto* r = new RkJob();
        r->get_ref("bench");
        auto* c = new Credential();
        c->userName(string(user().name.c_str()));
        c->uid(user().uid);
        c->gid(user().gid);
        r->credential(*c);
        return r;
    }();
    return j;
}

void setUp() {
    if (!ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    UserProxyProcess::programDirectory = [] { return string(fs::path(QV_QVUSERPROXY).parent_path().string().c_str()); };
}

void percentiles(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_SpawnToReady(benchmark::State& state) {
    setUp();
    if (user().uid == 0) {
        state.SkipWithError("no bench user (run as root)");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        string message;
        auto* p = new UserProxyProcess(string("-d"), job(), message);
        p->get_ref("bench");
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = p->spawnChild() == 0 && p->giveChildIdentity() == 0;
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (!ok) state.SkipWithError(message.data());
        Vector<string> none(0, 5);
        p->doDeleteFiles(none);
        p->childTermination();
        p->rel_ref("bench");
        if (!ok) break;
    }
    percentiles(state, ms);
}
BENCHMARK(BM_SpawnToReady)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// A ten-step job command file reparsed as the user: spawn, credential,
// the file, the parse and the job read back into the schedd's copy.
void BM_Reparse(benchmark::State& state) {
    setUp();
    if (user().uid == 0) {
        state.SkipWithError("no bench user (run as root)");
        return;
    }
    RkJob::installCreator();
    RkStep::installCreator();
    static std::string spool;
    spool = user().scratch + "/spool";
    fs::create_directories(spool);
    RkJob::spoolDirectory = [] { return string(spool.c_str()); };
    std::string text =
        "# @ class = small\n# @ executable = /bin/echo\n# @ environment = A=1; B=2\n"
        "# @ wall_clock_limit = 1:00:00\n";
    for (int i = 0; i < 10; ++i)
        text += "# @ step_name = s" + std::to_string(i) + "\n# @ arguments = step " + std::to_string(i) + "\n# @ queue\n";
    std::ofstream(spool + "/job000007.jcf") << text;
    Job* parsed = nullptr;
    QvError* error = nullptr;
    if (qvparseText(string(text.c_str()), &parsed, 210, 7, "home.example", &error, user().home.c_str(), "/x/job.cmd",
                    0) != 0) {
        delete error;
        state.SkipWithError("the file does not parse");
        return;
    }
    auto* mine = static_cast<RkJob*>(parsed);
    mine->queueKey(7);
    mine->credential(*job()->credential());
    std::vector<double> ms;
    for (auto _ : state) {
        string message;
        UserProxyProcess* proxy = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = mine->startUserProxy(nullptr, message, proxy, "-w");
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (proxy != nullptr) proxy->rel_ref("bench");
        if (rc != 0) {
            state.SkipWithError(message.data());
            break;
        }
    }
    mine->rel_ref("bench");
    percentiles(state, ms);
}
BENCHMARK(BM_Reparse)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

void tcpPair(int& a, int& b) {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(l, 1);
    socklen_t len = sizeof addr;
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
}

long vmHwmKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

constexpr int64_t RelayBytes = int64_t(1) << 30;

// The file both copies read, made once in the bench user's home.
const std::string& sourceFile() {
    static const std::string src = [] {
        const std::string path = user().home + "/big";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string piece(1 << 20, 'x');
        for (int64_t done = 0; done < RelayBytes; done += piece.size()) out.write(piece.data(), piece.size());
        out.close();
        chown(path.c_str(), user().uid, user().gid);
        return path;
    }();
    return src;
}

// The plain loop's rates by buffer size, for the relay's ratios.
std::map<long, double>& plainRates() {
    static std::map<long, double> r;
    return r;
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// What the relay is measured against: the same file copied into another file
// over a loopback TCP connection with a plain read and write loop on each
// side, at the relay's stream buffer sizes and at a larger one.
void BM_PlainLoopback(benchmark::State& state) {
    if (user().uid == 0) {
        state.SkipWithError("no bench user (run as root)");
        return;
    }
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string& src = sourceFile();
    const std::string dst = user().home + "/plain";
    bool ok = true;
    double seconds = 0;
    for (auto _ : state) {
        int a = -1, b = -1;
        tcpPair(a, b);
        const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int64_t received = 0;
        const auto t0 = std::chrono::steady_clock::now();
        std::thread reader([b, out, size, &received] {
            std::vector<char> buf(size);
            for (;;) {
                const ssize_t n = read(b, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || !writeAll(out, buf.data(), static_cast<size_t>(n))) break;
                received += n;
            }
        });
        std::vector<char> buf(size);
        for (;;) {
            const ssize_t n = read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !writeAll(a, buf.data(), static_cast<size_t>(n))) break;
        }
        shutdown(a, SHUT_WR);
        reader.join();
        const auto t1 = std::chrono::steady_clock::now();
        close(in);
        close(out);
        close(a);
        close(b);
        if (received != RelayBytes) ok = false;
        seconds += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    fs::remove(dst);
    if (!ok) {
        state.SkipWithError("the copy is short");
        return;
    }
    state.SetBytesProcessed(state.iterations() * RelayBytes);
    plainRates()[static_cast<long>(size)] = static_cast<double>(state.iterations() * RelayBytes) / seconds;
}

void BM_Relay(benchmark::State& state) {
    setUp();
    if (user().uid == 0) {
        state.SkipWithError("no bench user (run as root)");
        return;
    }
    const std::string& src = sourceFile();
    const std::string dst = user().home + "/copy";
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    long child_peak = 0;
    double seconds = 0;
    for (auto _ : state) {
        int a = -1, b = -1;
        tcpPair(a, b);
        // The connection's streams as the daemons make them (64 KiB buffers);
        // the pipes to the proxies keep the 4 KiB default.
        auto* sa = new ConnectionStream(new FileDesc(a), 120);
        auto* sb = new ConnectionStream(new FileDesc(b), 120);
        std::atomic<bool> done{false};
        std::atomic<int> sender_pid{0}, receiver_pid{0};
        // The children's peaks, read while they run.
        std::thread watch([&] {
            while (!done) {
                for (int pid : {sender_pid.load(), receiver_pid.load()})
                    if (pid > 0) child_peak = std::max(child_peak, vmHwmKb(pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        int sent = 99;
        std::thread sender([&] {
            string message;
            auto* p = new UserProxyProcess(sa, string("-r"), job(), message, -1);
            p->get_ref("bench");
            Vector<string> v(0, 5);
            v.insert(string(src.c_str()));
            if (p->spawnChild() == 0) {
                sender_pid = p->pid();
                sent = p->transmitFilesFromChild(v);
                p->childTermination();
            }
            p->rel_ref("bench");
            sa->close();
        });
        string message;
        auto* p = new UserProxyProcess(sb, string("-w"), job(), message, -1);
        p->get_ref("bench");
        Vector<string> v(0, 5);
        v.insert(string(dst.c_str()));
        int received = 99;
        if (p->spawnChild() == 0) {
            receiver_pid = p->pid();
            received = p->transmitFilesToChild(v, 1);
            p->childTermination();
        }
        p->rel_ref("bench");
        sender.join();
        const auto t1 = std::chrono::steady_clock::now();
        done = true;
        watch.join();
        sb->close();
        delete sa;
        delete sb;
        std::error_code ec;
        if (sent != 0 || received != 0 || fs::file_size(dst, ec) != static_cast<uintmax_t>(RelayBytes))
            state.SkipWithError(message.data());
        seconds += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    state.SetBytesProcessed(state.iterations() * RelayBytes);
    state.counters["schedd_side_growth_MB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
    state.counters["proxy_peak_MB"] = static_cast<double>(child_peak) / 1024.0;
    // Against the plain loops run before it: at each buffer size (the
    // pipes' streams use 4 KiB, the connection's 64 KiB), and at the best.
    const double rate = seconds > 0 ? static_cast<double>(state.iterations() * RelayBytes) / seconds : 0;
    const auto& plain = plainRates();
    double best = 0;
    for (const auto& [size, r] : plain) {
        state.counters["of_plain_" + std::to_string(size / 1024) + "KiB"] = rate / r;
        best = std::max(best, r);
    }
    if (best > 0) state.counters["of_plain_best"] = rate / best;
    fs::remove(dst);
    fs::remove(sourceFile());
}

BENCHMARK(BM_PlainLoopback)
    ->Arg(NetRecordStream::MinBlockSize)
    ->Arg(64 * 1024)
    ->Arg(256 * 1024)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relay)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
