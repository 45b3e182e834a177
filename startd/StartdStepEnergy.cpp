// The usage a step keeps at its end, the node's energy while it ran, its
// hardware counters and the node's CPU frequency for energy-aware steps.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/QvConfigReader.h"
#include "energy/QvEnergyUtil.h"
#include "fwork/NetProcess.h"
#include "job/DispatchUsage.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/ArgList.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// Measures what a step consumed by reading energy and hardware counters at its start and end, and
// sets the node's CPU governor and frequency limits around the run. startEnergyReadings has to
// come first: it sets the frequency and stores the start values that set_energy_data later
// subtracts. The end pass turns the differences into rates, puts them in the step's status if
// there is one, and returns the node to the default frequency. A configured external program may
// choose the frequency on later runs. Independently of this, set_best_usage settles which CPU
// usage figures the step keeps.
extern char** environ;

namespace {

constexpr uint64_t D_COUNTERS = D_FULLDEBUG | D_DISPLAY;

// Compares seconds first and microseconds only on a tie: 5 s 900000 us is below 6 s 100 us. Equal
// times are not below.
bool userTimeBelow(const Rusage& a, const Rusage& b) {
    const auto& x = a.usage().ru_utime;
    const auto& y = b.usage().ru_utime;
    return x.tv_sec < y.tv_sec || (x.tv_sec == y.tv_sec && x.tv_usec < y.tv_usec);
}

int defaultFrequency() {
    Startd* d = Startd::theStartd;
    if (d == nullptr) return 0;
    // The default frequency is shared through the daemon object, so it is copied out under
    // energylock.
    std::lock_guard<std::mutex> g(d->energylock);
    return d->default_frequency;
}

// Counters only grow: an end reading below the start one is a reading that
// failed, and counts nothing.
double counterDifference(unsigned long long end, unsigned long long start) {
    // The test comes before the subtraction because unsigned values wrap: an end of 5 and a start
    // of 8 would otherwise give a number near 2^64 and not 0.
    return end >= start ? static_cast<double>(end - start) : 0.0;
}

// The first line (at most 1024 bytes) the program prints within timeout_s;
// the program, run without a shell with QVENERGYTAGINFO set to tag, gets
// SIGKILL when it has not ended by then.
std::string runFrequencyProgram(const char* fn, const string& command, const string& tag, int timeout_s) {
    ArgList args;
    if (args.make(command.data()) != 0) return "";
    int out[2];
    // Both pipe ends close on exec; the child keeps just the copy that becomes its standard
    // output.
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "QVENERGYTAGINFO=", 16) != 0) env.emplace_back(*e);
    std::string setting = "QVENERGYTAGINFO=";
    setting += tag.data();
    env.push_back(setting);
    std::vector<char*> envp;
    // The pointers are taken after env is complete, because a later push_back could move the
    // strings and leave them dangling.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Standard input is /dev/null, so a program that reads input sees end of file at once.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // By its own path: nothing is searched on PATH.
    const int rc = posix_spawn(&pid, args[0].data(), &fa, nullptr, args.argv(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // posix_spawn returns the error number itself, which is why rc is tested and logged here and
    // not errno.
    if (rc != 0) {
        ::close(out[0]);
        dprintfx(D_ALWAYS, "%s: cannot start %s, errno = %d.\n", fn, args[0].data(), rc);
        return "";
    }
    // One deadline covers both reading the output and waiting for the exit, so the two phases
    // together share timeout_s. The steady clock keeps it unaffected by changes to the system
    // time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    auto remaining = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Never negative, since poll takes a negative timeout as waiting without limit.
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };
    std::string text;
    for (;;) {
        if (text.find('\n') != std::string::npos || text.size() >= 1024) break;
        pollfd p{out[0], POLLIN, 0};
        const int n = ::poll(&p, 1, remaining());
        if (n < 0 && errno == EINTR) continue;
        // 0 means the time is used up, below 0 a real error; in both cases the text read so far is
        // kept.
        if (n <= 0) break;
        char buf[1024];
        const ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // 0 is end of file. It can arrive because the parent closed its own copy of the write end
        // after the spawn.
        if (got <= 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    for (;;) {
        // Polls without blocking so the deadline can be enforced. An error other than EINTR also
        // ends the wait, as there is then no child left to collect.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (remaining() == 0) {
            dprintfx(D_ALWAYS, "%s: %s did not end within %d seconds and is killed.\n", fn, args[0].data(),
                     timeout_s);
            ::kill(pid, SIGKILL);
            // This wait may block: SIGKILL can't be caught, and collecting the child keeps it from
            // staying a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    // The loop stops at 1024 bytes or more, but one read can overshoot: 1000 bytes held plus 1024
    // read makes 2024. A line that long is cut here.
    if (text.size() > 1024) text.resize(1024);
    return text;
}

// The leading decimal number of the line; 0 for none or one out of range.
int frequencyValue(const std::string& line) {
    // strtol sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(line.c_str(), &end, 10);
    // "2400000 kHz" gives 2400000, as trailing text is ignored. "abc" has no digits, "-5" is
    // negative and "3000000000" exceeds the int range, so these give 0.
    if (end == line.c_str() || errno != 0 || v > 0x7fffffff || v < 0) return 0;
    return static_cast<int>(v);
}

}  // namespace

// Settles on the larger usage by user CPU time, looking at the final figures, the snapshot and the
// cumulative record. Step and starter values are replaced together, decided by the step's time
// alone, so they stay a matching pair.
void StartdStep::set_best_usage() {
    static const char* fn = "void StartdStep::set_best_usage()";
    if (_dispatch_usage == nullptr) return;
    Rusage& step = _dispatch_usage->stepRusage();
    Rusage& starter = _dispatch_usage->starterRusage();
    // A killed step's processes may be gone when the final usage is taken.
    if (_usage_snapshot != nullptr && userTimeBelow(step, _usage_snapshot->stepRusage())) {
        step.usage() = _usage_snapshot->stepRusage().usage();
        starter.usage() = _usage_snapshot->starterRusage().usage();
    }
    // The comparison and the copy that follows happen under one lock, so the cumulative pair can't
    // change between them. There is no return before the unlock.
    cumulativeUsageLock(fn);
    // The record never goes down. With 10 s recorded, a step at 12 s raises the record to 12 s,
    // while a step at 8 s is itself set to 10 s.
    if (!userTimeBelow(step, step_usage_cumulative)) {
        step_usage_cumulative.usage() = step.usage();
        starter_usage_cumulative.usage() = starter.usage();
    } else {
        step.usage() = step_usage_cumulative.usage();
        starter.usage() = starter_usage_cumulative.usage();
    }
    cumulativeUsageUnLock(fn);
}

// Logs the raw readings as given, not differences; a null pointer logs nothing.
void StartdStep::printHPMCounters(hwrusage* hru) {
    if (hru == nullptr) return;
    dprintfx(D_COUNTERS, "              CPU Cycles: %llu\n", hru->cycles);
    dprintfx(D_COUNTERS, "        CPU instructions: %llu\n", hru->instructions);
    dprintfx(D_COUNTERS, "     Branch instructions: %llu\n", hru->branch_instructions);
    dprintfx(D_COUNTERS, "           Branch misses: %llu\n", hru->branch_misses);
    dprintfx(D_COUNTERS, "        Cache references: %llu\n", hru->cache_references);
    dprintfx(D_COUNTERS, "            Cache misses: %llu\n", hru->cache_misses);
    dprintfx(D_COUNTERS, "              Bus cycles: %llu\n", hru->bus_cycles);
    dprintfx(D_COUNTERS, "Memory bytes transferred: %llu\n", hru->membytes_xferred);
    dprintfx(D_COUNTERS, "   Net bytes transferred: %llu\n", hru->netbytes_xferred);
    dprintfx(D_COUNTERS, "                   Flops: %llu\n", hru->flops);
    dprintfx(D_COUNTERS, "       Inlet temperature: %llu\n", hru->inlet_temperature);
    dprintfx(D_COUNTERS, "         L2 transactions: %llu\n", hru->l2_transactions);
    dprintfx(D_COUNTERS, "      L1D all references: %llu\n", hru->l1d_all_ref);
    dprintfx(D_COUNTERS, "             DRAM Energy: %llu\n", hru->dram_energy);
    dprintfx(D_COUNTERS, "         Packages Energy: %llu\n", hru->packages_energy);
    dprintfx(D_COUNTERS, "            Cores Energy: %llu\n", hru->cores_energy);
    dprintfx(D_COUNTERS, "   Time stamped (unused): %llu\n", hru->tstamp);
}

// Takes the end reading and leaves its differences from the start reading hwru1 in the members
// that cal_gips_gbs uses. The result is 0 whatever gethwrusage returned; rc is just logged.
int StartdStep::collect_counters() {
    static const char* fn = "int StartdStep::collect_counters()";
    dprintfx(D_FULLDEBUG, "%s:Enter\n", fn);
    const int pid = StarterPid;
    // Root is held only around the counter call and dropped before logging.
    NetProcess::setEuid(0);
    const int rc = gethwrusage(pid, &hwru2);
    NetProcess::unsetEuid();
    dprintfx(D_FULLDEBUG, "%s: [BF] the hardware counters for %d\n", fn, pid);
    printHPMCounters(&hwru1);
    dprintfx(D_FULLDEBUG, "%s: [AF] get the hardware counters for %d (%d)\n", fn, pid, rc);
    printHPMCounters(&hwru2);
    NetProcess::setEuid(0);
    gethwrusage(pid, nullptr);
    NetProcess::unsetEuid();
    flop = counterDifference(hwru2.flops, hwru1.flops);
    unhalted_core_clcles = counterDifference(hwru2.cycles, hwru1.cycles);
    instr_ret = counterDifference(hwru2.instructions, hwru1.instructions);
    mem_read = counterDifference(hwru2.membytes_xferred, hwru1.membytes_xferred);
    // No write counter is taken, so writeBW comes out as 0 and gbs equals readBW.
    write_full = 0;
    dprintfx(D_FULLDEBUG, "%s:Leave(%d,%d)\n", fn, pid, rc);
    return 0;
}

// Turns the counter differences into rates, so collect_counters and the setting of elapse_time
// must come before it.
void StartdStep::cal_gips_gbs() {
    dprintfx(D_COUNTERS, "CORE peroformance counters:\n");
    dprintfx(D_COUNTERS, "    UNHALTED_CORE_CYCLES    = %f\n", unhalted_core_clcles);
    dprintfx(D_COUNTERS, "    INSTRUCTIONS_RETIRED    = %f\n", instr_ret);
    dprintfx(D_COUNTERS, "UNCORE peroformance counters:\n");
    dprintfx(D_COUNTERS, "    UNC_LLC_MISS:READ       = %f\n", mem_read);
    dprintfx(D_COUNTERS, "    UNC_QMC_WRITES:FULL_ANY = %f\n", write_full);
    dprintfx(D_COUNTERS, "\nelapse_time = %d, cpu threads = %d, default freq = %d\n\n", elapse_time,
             QvEnergyUtil::get_node_threads(), defaultFrequency());
    // Guards the divisions below: a step shorter than one unit of elapse_time or without counted
    // instructions gets zeros for each rate.
    if (elapse_time < 1 || instr_ret <= 1e-6) {
        cpi = gips_ = gflops = readBW = writeBW = gbs = 0;
    } else {
        const double t = elapse_time;
        cpi = unhalted_core_clcles / instr_ret;
        // With 2e10 instructions, 3e10 cycles and an elapse_time of 10, cpi is 1.5 and gips_ is
        // 2.0; 5e10 bytes read give a readBW of 5.0.
        gips_ = instr_ret / t / 1e9;
        gflops = flop / t / 1e9;
        readBW = mem_read / t / 1e9;
        writeBW = write_full / t / 1e9;
        gbs = readBW + writeBW;
    }
    dprintfx(D_COUNTERS, "gflops = %f, cpi = %f, readBW = %f, writeBW = %f\n", gflops, cpi, readBW, writeBW);
    dprintfx(D_ALWAYS | D_DISPLAY, "gips = %f, gbs = %f\n", gips_, gbs);
}

// Closes the measurement opened by startEnergyReadings, whose eru1 and start_time it subtracts
// from.
void StartdStep::set_energy_data() {
    static const char* fn = "virtual void StartdStep::set_energy_data()";
    std::memset(&eru2, 0, sizeof eru2);
    getearusage(&eru2);
    // Each reading is converted before subtracting, so an end value below the start gives a
    // negative energy and no integer wrap.
    const double energy = static_cast<double>(eru2.energy1_input) - static_cast<double>(eru1.energy1_input);
    stepPowerConsumption(energy);
    dprintfx(D_FULLDEBUG, "%s: energy = %6.2f, e2 = %ld, e1 = %ld\n", fn, energy, eru2.energy1_input,
             eru1.energy1_input);
    const int64_t now = clock();
    // Has to be set before cal_gips_gbs, which divides by it.
    elapse_time = static_cast<int>(now - start_time);
    dprintfx(D_FULLDEBUG, "%s: start time = %d, now = %d, elapse time = %d\n", fn, static_cast<int>(start_time),
             static_cast<int>(now), elapse_time);
    if (HPM() > 0 && collect_counters() == 0) {
        cal_gips_gbs();
        // The results stay in the step's own members even when there is no status object to carry
        // them.
        if (_status != nullptr) {
            _status->setHWGIPS(gips_);
            _status->setHWGBS(gbs);
            _status->setHWCPI(cpi);
            _status->setHWGFLOPS(gflops);
        }
    }
    if (_status != nullptr) _status->setPowerConsumption(energy);
    dprintfx(D_FULLDEBUG, "%s: status: cpi = %10.2f, gflops = %10.2f, gips = %10.2f, gbs = %10.2f, power = %10.2f\n",
             fn, cpi, gflops, gips_, gbs, energy);
    const int freq = defaultFrequency();
    dprintfx(D_FULLDEBUG, "%s: Set cpu governor to ondemand, max frequency to default %d khz.\n", fn, freq);
    // Undoes the frequency chosen for this step: the lower limit goes to 1 and the upper one to
    // the node's default. It comes after the end readings, so the reset is not part of what was
    // measured.
    QvEnergyUtil::set_all_cpu_governors("ondemand");
    QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MIN, 1);
    QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MAX, freq);
}

void StartdStep::set_freq_by_ext_progam() {
    static const char* fn = "void StartdStep::set_freq_by_ext_progam()";
    // The program and its time limit come from the configuration alone; the
    // user's tag only reaches the program's environment.
    const string command = QvConfigReader::getString("ENERGY_FREQUENCY_PROGRAM");
    int timeout = QvConfigReader::getInt("ENERGY_FREQUENCY_PROGRAM_TIMEOUT", DefaultFrequencyProgramTimeout);
    // A zero or negative setting would leave the program no time to run, so the built-in default
    // replaces it.
    if (timeout < 1) timeout = DefaultFrequencyProgramTimeout;
    dprintfx(D_FULLDEBUG, "%s: cmd_buf: %s.\n", fn, command.data());
    // A program that can't start, prints nothing in time or prints no usable number ends up as 0
    // here, so a single test covers these cases.
    int freq = frequencyValue(runFrequencyProgram(fn, command, getStepVars().energyPolicyTag, timeout));
    if (freq < 1) {
        dprintfx(D_ALWAYS, "%s: Failed to set frequency by the external program, set default frequency by default.\n",
                 fn);
        freq = defaultFrequency();
    }
    dprintfx(D_FULLDEBUG, "%s: Current freq = %d, need to set node max frequency to %d.\n", fn,
             QvEnergyUtil::get_current_frequency(0), freq);
    QvEnergyUtil::set_all_cpu_governors("ondemand");
    QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MIN, 1);
    QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MAX, freq);
    dprintfx(D_FULLDEBUG, "%s: After set, current freq = %d.\n", fn, QvEnergyUtil::get_current_frequency(0));
}

// A running frequency of 0 or below counts as not set and yields the node's default.
int StartdStep::cpuFrequency() {
    const int f = runningFrequency();
    return f > 0 ? f : defaultFrequency();
}

void StartdStep::startEnergyReadings() {
    static const char* fn = "virtual int StartdStep::start_job()";
    // Governor and frequency limits apply to the whole node, so they are touched only for a step
    // with the node to itself. NOT_SHARED_STEP does not qualify here, unlike in restoreSMT.
    if (!EnergyOn() || sharingType() != NOT_SHARED) return;
    // The external program is consulted only when this is not the first run and one is configured;
    // a first run uses cpuFrequency().
    if (!FirstTimeRun() && !QvConfigReader::getString("ENERGY_FREQUENCY_PROGRAM").empty()) {
        set_freq_by_ext_progam();
    } else {
        QvEnergyUtil::set_all_cpu_governors("ondemand");
        QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MIN, 1);
        QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MAX, cpuFrequency());
    }
    // The baseline is read after the frequency is set, so the time the external program takes is
    // not charged to the step.
    std::memset(&eru1, 0, sizeof eru1);
    getearusage(&eru1);
    start_time = clock();
    dprintfx(D_FULLDEBUG, "%s: current energy = %ld\n", fn, eru1.energy1_input);
    if (HPM() > 0) {
        const int pid = StarterPid;
        dprintfx(D_FULLDEBUG, "%s: hwru1 = %p, pid = %d\n", fn, static_cast<void*>(&hwru1), pid);
        // Cleared first, so fields the call does not fill hold 0 and not values left from an
        // earlier reading.
        std::memset(&hwru1, 0, sizeof hwru1);
        NetProcess::setEuid(0);
        const int rc = gethwrusage(pid, &hwru1);
        NetProcess::unsetEuid();
        dprintfx(D_FULLDEBUG, "%s: start to collect hardware counters for %d (%d)\n", fn, pid, rc);
        printHPMCounters(&hwru1);
    }
}
