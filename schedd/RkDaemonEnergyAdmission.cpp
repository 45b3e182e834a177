// Energy admission at arrival: a step's energy settings are checked, and an
// accepted step gets its CPU frequency (fixed by the user, chosen from its
// energy policy tag, chosen by the installation's selection program, or the
// default for the first run that makes the tag), its estimated power and
// time, and when asked raised wall clock limits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/QvConfigReader.h"
#include "energy/QvCoEfficients.h"
#include "energy/QvEnergyTag.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/StepVars.h"
#include "schedd/EnergyPerfThreshold.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddSpool.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// Checks a step's energy settings on arrival and settles the CPU frequency it will run at.
// Admission validates a user-set frequency, stores the savings and slowdown figures in the step,
// qualifies the tag name with its owner and looks the tag up. A tag that is found goes to one of
// three selectors, chosen by the policy keywords; these read the stored figures back, so they must
// run after that. When a selection program is configured, each selector hands the tag over in a
// spool file and reads a frequency from the program's output. A result below 1 from a selector
// rejects the job.
extern char** environ;

namespace {

constexpr int kNotSet = StepVars::ENERGY_NOT_SET;
// In seconds; also used when the configured timeout is below 1.
constexpr int kDefaultProgramTimeout = 10;

// The setting is read afresh on each call. An empty result means that no program is configured and
// the built-in selection applies.
std::string selectionProgram() { return QvConfigReader::getString("ENERGY_FREQ_SELECT_PROGRAM").c_str(); }

std::string decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// Runs the program (words split at blanks, no shell) with QV_ENERGY_DATA_FILE
// in its environment and reads the first line of its output within the
// bound; a program that overruns is killed. The line's integer, or 0.
int runSelectionProgram(const std::string& command, const std::string& tagFile, int timeoutS) {
    // Quotes and backslashes have no meaning here: "sel -m 'a b'" gives the four words sel, -m, 'a
    // and b'.
    std::vector<std::string> words;
    size_t p = 0;
    while (p < command.size()) {
        while (p < command.size() && (command[p] == ' ' || command[p] == '\t')) ++p;
        if (p >= command.size()) break;
        size_t q = command.find_first_of(" \t", p);
        if (q == std::string::npos) q = command.size();
        words.push_back(command.substr(p, q - p));
        p = q;
    }
    if (words.empty()) return 0;
    std::vector<char*> argv;
    // The pointers refer to the strings in words, so that vector must not change until the spawn
    // is done. posix_spawnp also needs the closing null entry.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // An inherited QV_ENERGY_DATA_FILE is dropped before the new one is added, because with two
    // entries the program might see the old value.
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "QV_ENERGY_DATA_FILE=", 20) != 0) env.push_back(*e);
    env.push_back("QV_ENERGY_DATA_FILE=" + tagFile);
    std::vector<char*> envp;
    // Taken only once env is complete, since a further push_back could move the strings and leave
    // these pointers dangling.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps both pipe ends out of the program. A write end left open there would
    // hold back the end of file that the read loop waits for.
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on descriptor 1 does not inherit close-on-exec, so it stays open as the
    // program's standard output.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // The program gets an empty standard input instead of the daemon's.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // A group of its own, so that what it started goes with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid; the kill by negative pid further down
    // relies on this.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // Looks the first word up along PATH when it has no slash. Errors come back as the return
    // value, not in errno.
    const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now, success or not; while it was open, read could never
    // report end of file.
    if (rc != 0) {
        ::close(fds[0]);
        return 0;
    }
    std::string line;
    // These two flags tell an answer from an overrun: if the loop ends with both false, the result
    // is 0.
    bool gotLine = false, eof = false;
    // The steady clock keeps the bound unaffected by changes to the system time. Reading and
    // waiting for the exit share this one deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
    while (!gotLine && !eof && line.size() < 1023) {
        // Recomputed on each pass, so output arriving in small pieces or interrupted calls do not
        // extend the bound.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pf{fds[0], POLLIN, 0};
        const int n = poll(&pf, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[256];
        const ssize_t r = ::read(fds[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        // A read error is treated like end of file: what was read so far is the answer.
        if (r <= 0) {
            eof = true;
            break;
        }
        // Input after the first newline is ignored. A line that reaches 1023 characters with no
        // newline in sight ends the loop with both flags false.
        for (ssize_t i = 0; i < r && !gotLine; ++i) {
            if (buf[i] == '\n') gotLine = true;
            else if (line.size() < 1023) line += buf[i];
        }
    }
    ::close(fds[0]);
    // Whatever it still does, the answer is in: it does not outlive the bound.
    int status = 0;
    bool reaped = false;
    // A program that has answered gets the rest of the time to exit by itself.
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG returns 0 while the program runs. An error other than EINTR means there is
        // nothing to wait for, so it counts as reaped and no kill is sent.
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) {
            reaped = true;
            break;
        }
        // No answer came, so there is no point in waiting; go straight to the kill.
        if (!gotLine && !eof) break;
        // With no descriptors, poll is a 10 ms sleep between the checks.
        poll(nullptr, 0, 10);
    }
    const bool overran = !gotLine && !eof;
    if (!reaped) {
        // The negative pid addresses the whole group. The child has not been reaped, so its pid
        // can't have been reused by another process.
        kill(-pid, SIGKILL);
        // The wait collects the killed child, which would otherwise remain as a zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (overran) return 0;
    // atoi reads leading digits and ignores the rest: "2300000 KHz" gives 2300000, "none" gives 0.
    // The exit status plays no part.
    return std::atoi(line.c_str());
}

}  // namespace

// Job 12, step 3 gives "/etag.12.3" below the spool directory. Writing, running the program and
// removing all call this, so they agree on the path without passing it along. A null step gives an
// empty name.
string RkDaemon::ETagFileName(Step* step) {
    if (step == nullptr) return string();
    Job* job = step->job();
    char buf[64];
    std::snprintf(buf, sizeof buf, "/etag.%d.%d", job != nullptr ? job->number() : 0, step->number());
    string name = spool().spoolDirectory() + buf;
    dprintfx(D_FULLDEBUG, "%s: energy tag file is = %s\n", "string RkDaemon::ETagFileName(Step*)", name.c_str());
    return name;
}

// The file is made fresh: a leftover (or a link in its place) is removed,
// never followed, so a crashed run's content never reaches the program.
int RkDaemon::saveETagToFile(string tagText, Step* step) {
    static const char* const fn = "int RkDaemon::saveETagToFile(string, Step*)";
    if (step == nullptr) return 0;
    const string name = ETagFileName(step);
    Job* job = step->job();
    Credential* cred = job != nullptr ? job->credential() : nullptr;
    std::string info;
    info += std::string("       Job Name: ") + (job != nullptr ? job->name().c_str() : "") + "\n";
    info += std::string("        Job Id: ") + step->id().c_str() + "\n";
    info += std::string("    Class Name: ") + step->getStepVars().jobClass.c_str() + "\n";
    // A job without a credential is shown with user id -1.
    info += "       User Id: " + std::to_string(cred != nullptr ? static_cast<int>(cred->uid()) : -1) + "\n";
    info += "Perf Variation: " + decimal(step->timeVariation()) + "\n";
    // The blank line separates these header lines from the tag's own text.
    info += "Energy Sav.Req: " + decimal(step->energySavingReq()) + "\n\n";
    dprintfx(D_FULLDEBUG, "%s: the energy related info: %s\n", fn, info.c_str());
    dprintfx(D_FULLDEBUG, "%s: the energy tag:\n%s\n", fn, tagText.c_str());
    ::unlink(name.c_str());
    // O_EXCL makes the open fail if something reappears at the path after the unlink. Mode 0600
    // limits the file to the daemon's user.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The same value is returned as on success, so callers can't tell that no file was written.
    if (fd < 0) return 0;
    const std::string all = info + tagText.c_str();
    size_t off = 0;
    // write may take only part of the data, so it goes on from off. An error other than EINTR ends
    // the loop and leaves the file short.
    while (off < all.size()) {
        const ssize_t w = ::write(fd, all.data() + off, all.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    ::close(fd);
    return 0;
}

// The name is empty for a null step, and then nothing is removed.
void RkDaemon::removeETagFile(Step* step) {
    const string name = ETagFileName(step);
    if (name.length() > 0) ::unlink(name.c_str());
}

// Runs the configured program and returns its frequency. An overrun, a failed start and an answer
// that is not a positive number all arrive as 0 or less and become the default frequency. Whether
// the system supports a positive answer is left to the callers, which use checkFrequency.
int RkDaemon::setFreqByUserExit(Step* step) {
    static const char* const fn = "virtual int RkDaemon::setFreqByUserExit(Step*)";
    const std::string program = selectionProgram();
    int timeout = QvConfigReader::getInt("ENERGY_FREQ_SELECT_PROGRAM_TIMEOUT", kDefaultProgramTimeout);
    if (timeout < 1) timeout = kDefaultProgramTimeout;
    const std::string cmd = program.substr(0, 1023);
    dprintfx(D_FULLDEBUG, "%s: cmd_buf: %s.\n", fn, cmd.c_str());
    int freq = runSelectionProgram(cmd, ETagFileName(step).c_str(), timeout);
    if (freq <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to get frequency by the external program, set to default frequency.\n", fn);
        freq = default_frequency;
    }
    dprintfx(D_FULLDEBUG, "%s: default freq = %d, set frequency to %d.\n", fn, default_frequency, freq);
    return freq;
}

namespace {

// The selection program's answer for a step: the tag file around the run.
int programFrequency(RkDaemon& d, Step* step, QvEnergyTag* tag) {
    // The file must exist before the program starts and is removed once it has ended. Without a
    // tag no file is written, though the program is still given the path.
    if (tag != nullptr) d.saveETagToFile(string(tag->format_etag(1).c_str()), step);
    const int f = d.setFreqByUserExit(step);
    d.removeETagFile(step);
    return f;
}

}  // namespace

// Picks a frequency from the requested saving or the allowed slowdown. Negative results are
// errors: -1 for a null step, -3 for a null tag, -2 when no row fits the request; 0 means there
// was no limit to select by or no row to take.
int RkDaemon::selectedFrequency(Step* step, QvEnergyTag* tag) {
    static const char* const fn = "int RkDaemon::selectedFrequency(Step*, QvEnergyTag*)";
    dprintfx(D_DAEMON, "%s: Enter(%p, %p)\n", fn, static_cast<void*>(step), static_cast<void*>(tag));
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%s: Error: step object is NULL\n", fn);
        return -1;
    }
    const StepVars& v = step->getStepVars();
    // Admission has already divided the raw keyword by 100, so a raw MaxPerfDecreaseAllowed of
    // 1500 is stored as 15.0 and becomes 0.15 here, the scale on which the tag's columns are
    // compared.
    const double psr = step->energySavingReq() / 100, mpd = step->timeVariation() / 100;
    dprintfx(D_FULLDEBUG, "%s: power_saving_req= %f(%d), max_perf_degra = %f(%d)\n", fn, psr, v.requestedEnergySavings,
             mpd, v.MaxPerfDecreaseAllowed);
    // A configured program takes precedence over the keywords below; its answer is used only if
    // checkFrequency accepts it.
    if (!selectionProgram().empty()) {
        if (tag == nullptr) {
            dprintfx(D_ALWAYS, "%s: Error: energy tag object is NULL\n", fn);
            return -3;
        }
        int f = programFrequency(*this, step, tag);
        if (!checkFrequency(f)) {
            dprintfx(D_ALWAYS, "%s: WARN: %d KHz is not supported by the system, use the default frequency %d KHz\n", fn,
                     f, default_frequency);
            f = default_frequency;
        } else {
            dprintfx(D_FULLDEBUG, "%s: use frequency %d KHz for the job\n", fn, f);
        }
        dprintfx(D_DAEMON, "%s: Leave(%d)\n", fn, f);
        return f;
    }
    if (tag == nullptr) {
        dprintfx(D_ALWAYS, "%s: Error: energy tag object is NULL\n", fn);
        return -3;
    }
    // An explicit 0 for either keyword means no deviation, so the table is not consulted.
    if (v.requestedEnergySavings == 0 || v.MaxPerfDecreaseAllowed == 0) {
        dprintfx(D_DAEMON, "%s: Leave(%d)\n", fn, default_frequency);
        return default_frequency;
    }
    const bool req = v.requestedEnergySavings != kNotSet;
    // A savings request outranks the slowdown limit; the two are not combined.
    const bool deg = !req && v.MaxPerfDecreaseAllowed != kNotSet;
    const int n = static_cast<int>(tag->rows());
    int pos = -1, lastPassed = -1, i = 0;
    // Starting at n skips the scan. For a savings request pos then stays -1 and the result is -2;
    // for a slowdown limit the fallback below takes row 0.
    if (req && !(psr < 1e-7)) {
        i = n;
    } else if (deg && !(mpd > 1e-7)) {
        i = n;
    }
    for (; i < n && (req || deg); ++i) {
        dprintfx(D_FULLDEBUG,
                 "selectedFrequency():[%d] psav = %6.2f,, pdeg = %6.2f, freq = %d, estpw = %f, est_time = %d\n", i,
                 tag->savings[i], tag->degradations[i], tag->frequencies[i], tag->powers[i], tag->times[i]);
        if (req) {
            // In this column a negative value is a saving, so rows that cost energy are passed
            // over.
            if (!(tag->savings[i] < 1e-7)) continue;
            // Stops at the first row saving less than asked and steps back one. With savings of
            // -0.20, -0.12 and -0.05 and a request of -0.10, row 2 stops the scan and row 1 is
            // taken. If row 0 already saves too little, pos is -1.
            if (tag->savings[i] > psr) {
                pos = i - 1;
                break;
            }
            if (tag->savings[i] == psr) {
                pos = i;
                break;
            }
        } else {
            // The same step back for slowdown: with 0.02, 0.05 and 0.12 and a limit of 0.08, row 2
            // stops the scan and row 1 is taken. Row 0 is the lower bound even when it exceeds the
            // limit.
            if (tag->degradations[i] > mpd) {
                pos = i == 0 ? 0 : i - 1;
                break;
            }
            if (tag->degradations[i] == mpd) {
                pos = i;
                break;
            }
        }
        lastPassed = i;
    }
    dprintfx(D_FULLDEBUG, "%s: pos = %d, freq = %d, i = %d, max_perf_degra = %f, power_saving_req = %f\n", fn, pos,
             pos >= 0 ? tag->frequencies[pos] : 0, i, mpd, psr);
    int result;
    if (req) {
        if (pos < 0) {
            dprintfx(D_ALWAYS, "%s: Error: Can't find proper frequency for the job\n", fn);
            result = -2;
        } else {
            result = tag->frequencies[pos];
        }
    } else if (deg) {
        // No row reached the limit, so the last one examined is taken, or row 0 if the scan was
        // skipped.
        if (pos < 0) pos = lastPassed >= 0 ? lastPassed : 0;
        result = n > 0 ? tag->frequencies[pos] : 0;
    } else {
        result = 0;
    }
    dprintfx(D_FULLDEBUG, "%s: pos = %d, freq = %d\n", fn, pos, result);
    dprintfx(D_DAEMON, "%s: Leave(%d)\n", fn, result);
    return result;
}

// Serves the minimize-energy and minimize-time keywords; energy wins when both are set. With a tag
// present, finding no better row is no error here and gives the fallback F0. A null step gives -1,
// a null tag -3.
int RkDaemon::selectedFrequencyPolicy(Step* step, QvEnergyTag* tag) {
    static const char* const fn = "int RkDaemon::selectedFrequencyPolicy(Step*, QvEnergyTag*)";
    dprintfx(D_DAEMON, "%s: Enter(%p, %p)\n", fn, static_cast<void*>(step), static_cast<void*>(tag));
    // Worked out on the first call, while the member is still negative, and kept from then on.
    if (def_is_nominal < 0) def_is_nominal = default_frequency == nominal_frequency ? 1 : 0;
    dprintfx(D_DAEMON, "%s: def %d, nom %d\n", fn, default_frequency, nominal_frequency);
    const int F0 = def_is_nominal == 1 ? nominal_frequency : default_frequency;
    if (step == nullptr) return -1;
    const StepVars& v = step->getStepVars();
    int result = 0;
    const std::string program = selectionProgram();
    if (!program.empty()) {
        dprintfx(D_FULLDEBUG, "%s: ext prog: %s\n", fn, program.c_str());
        if (tag == nullptr) {
            dprintfx(D_ALWAYS, "%s: Error: energy tag object is NULL\n", fn);
            return -3;
        }
        result = programFrequency(*this, step, tag);
        if (!checkFrequency(result)) {
            dprintfx(D_ALWAYS, "%s: WARN: %d KHz is not supported by the system, use frequency %d KHz\n", fn, result,
                     F0);
            result = F0;
        }
    } else if (tag == nullptr) {
        result = -3;
    } else if (v.minimizeEnergy) {
        const double t = step->timeVariation() / 100;
        dprintfx(D_FULLDEBUG, "%s: use minimize energy policy to select frequency(%f).\n", fn, t);
        std::vector<int> cand;
        for (int i = 0; i < static_cast<int>(tag->rows()); ++i) {
            dprintfx(D_FULLDEBUG, "select frequency:[%d] freq = %d, psav = %6.2f, pdeg = %6.2f, estpw = %f, est_time = %d\n",
                     i, tag->frequencies[i], tag->savings[i], tag->degradations[i], tag->powers[i], tag->times[i]);
            // The scan ends at the first row over the tolerance; rows after it are not considered,
            // even if they would be within it.
            if (tag->degradations[i] > t) break;
            // Saving energy means not running faster than the default, so higher frequencies are
            // no candidates.
            if (tag->frequencies[i] <= default_frequency) cand.push_back(i);
        }
        dprintfx(D_FULLDEBUG, "%s: %d candidates, thres %f\n", fn, static_cast<int>(cand.size()), t);
        int best = -1;
        double min = 0;
        for (int i : cand) {
            dprintfx(D_FULLDEBUG, "%s: freq[%d] = %d, eng = %f\n", fn, i, tag->frequencies[i], tag->savings[i]);
            // Starting from 0, only a row with a real saving can win. Savings of 0, -0.08 and
            // -0.11 pick the last; on a tie the earlier row stays.
            if (tag->savings[i] < min) {
                min = tag->savings[i];
                best = i;
            }
        }
        if (best >= 0) {
            result = tag->frequencies[best];
            dprintfx(D_FULLDEBUG, "%s: result: freq[%d] = %d, most saving energy freq = %f\n", fn, best, result, min);
        } else {
            result = F0;
            dprintfx(D_FULLDEBUG, "%s: min = %f, using frequency %d\n", fn, min, result);
        }
    } else if (v.MinimizeTime) {
        dprintfx(D_FULLDEBUG, "%s: use minimize time policy to select frequency.\n", fn);
        const int d = tag->indexOfFrequency(default_frequency);
        result = F0;
        int pos = -1;
        EnergyPerfThreshold* th = engThreshold;
        // Thresholds and a row for the default frequency are both needed; otherwise F0 stands.
        if (th != nullptr && d >= 0) {
            // The lock must be released on each way out of this block. The loop has only continue
            // and break, so it reaches the release; a return added inside would leave the lock
            // held.
            READ_LOCK(th->lock, "select_frequency");
            const bool valid = th->valid;
            const std::map<int, double> thres = th->thresval;
            if (valid) {
                // Runs from the last row back to the default's row, so the first match is the one
                // furthest from the default.
                for (int i = static_cast<int>(tag->rows()) - 1; i >= d; --i) {
                    auto it = thres.find(tag->frequencies[i]);
                    // A frequency with no threshold of its own can't be judged and is skipped.
                    if (it == thres.end()) continue;
                    dprintfx(D_FULLDEBUG, "select frequency:[%d] freq = %d, pdeg = %6.2f, thres: perf = %f\n", i,
                             tag->frequencies[i], tag->degradations[i], it->second);
                    // A negative degradation is a gain in speed. With a threshold of -0.05, a row
                    // at -0.08 qualifies and a row at -0.03 does not.
                    if (it->second >= tag->degradations[i]) {
                        pos = i;
                        result = tag->frequencies[i];
                        break;
                    }
                }
            }
            RELEASE_LOCK(th->lock, "select_frequency");
        }
        dprintfx(D_FULLDEBUG, "%s: result: pos = %d, freq = %d for performance improvement\n", fn, pos, result);
    }
    dprintfx(D_DAEMON, "%s: Leave(%d)\n", fn, result);
    return result;
}

// Used when the step gives a performance variation, whose sign sets the direction: a positive one
// allows slower rows for the sake of energy, while zero or a negative one looks at the default
// frequency and above. With a selection program the tag may be null here; without one, null gives
// -3.
int RkDaemon::selectedFrequencyEnhance(Step* step, QvEnergyTag* tag) {
    static const char* const fn = "int RkDaemon::selectedFrequencyEnhance(Step*, QvEnergyTag*)";
    dprintfx(D_DAEMON, "%s: Enter(%p, %p)\n", fn, static_cast<void*>(step), static_cast<void*>(tag));
    if (step == nullptr) return -1;
    const double m = step->timeVariation() / 100;
    dprintfx(D_FULLDEBUG, "%s: perf_vari = %f\n", fn, m);
    int result;
    if (!selectionProgram().empty()) {
        result = programFrequency(*this, step, tag);
        if (!checkFrequency(result)) {
            dprintfx(D_ALWAYS, "%s: WARN: %d KHz is not supported by the system, use the default frequency %d KHz\n", fn,
                     result, default_frequency);
            result = default_frequency;
        }
    } else if (tag == nullptr) {
        result = -3;
    } else {
        dprintfx(D_FULLDEBUG, "%s: default frequency is %d.\n", fn, default_frequency);
        std::vector<int> cand;
        for (int i = 0; i < static_cast<int>(tag->rows()); ++i) {
            dprintfx(D_FULLDEBUG,
                     "selectedFrequencyEnhance():[%d] psav = %6.2f,, pdeg = %6.2f, freq = %d, estpw = %f, est_time = "
                     "%d\n",
                     i, tag->savings[i], tag->degradations[i], tag->frequencies[i], tag->powers[i], tag->times[i]);
            // Keeps rows no slower than the variation allows. For a negative m this demands a
            // gain: with m at -0.05, a row at -0.06 stays and one at -0.02 goes.
            if (!(tag->degradations[i] <= m)) continue;
            const bool side = m >= 1e-7 ? tag->frequencies[i] <= default_frequency
                                        : tag->frequencies[i] >= default_frequency;
            if (side) cand.push_back(i);
        }
        dprintfx(D_FULLDEBUG, "%s: %d candidates\n", fn, static_cast<int>(cand.size()));
        result = default_frequency;
        // With a positive variation a row must save energy to beat the default. Otherwise extra
        // energy is accepted, so the bound starts high and the cheapest candidate wins: of 0.04
        // and 0.12, the 0.04 row is taken.
        double bound = m > 1e-7 ? 0 : 100;
        int best = -1;
        for (int i : cand) {
            dprintfx(D_FULLDEBUG, "%s: freq[%d] = %d, eng = %f\n", fn, i, tag->frequencies[i], tag->savings[i]);
            if (tag->savings[i] < bound) {
                bound = tag->savings[i];
                best = i;
                result = tag->frequencies[i];
            }
        }
        dprintfx(D_FULLDEBUG, "%s: result: freq[%d] = %d, max saving energy freq = %f\n", fn, best, result, bound);
        if (m >= 1e-7 && bound > 1e-7) {
            result = default_frequency;
            dprintfx(D_FULLDEBUG, "%s: min = %f, using default frequency %d\n", fn, bound, result);
        }
    }
    dprintfx(D_DAEMON, "%s: Leave(%d)\n", fn, result);
    return result;
}

// Computes a wall clock time that allows for the slowdown at frequency f and compares it with the
// step's limits. The result is 0 in each case.
int RkDaemon::adjustWallClock(Step* step, QvEnergyTag* tag, int adjust, int f) {
    static const char* const fn = "int RkDaemon::adjustWallClock(Step*, QvEnergyTag*, int, int)";
    if (step == nullptr || tag == nullptr) return 0;
    const int di = tag->indexOfFrequency(default_frequency);
    const int fi = tag->indexOfFrequency(f);
    // Without a row for the default frequency the base time is 0, and so is the computed time.
    const int t0 = di >= 0 && static_cast<size_t>(di) < tag->rows() ? tag->times[di] : 0;
    const double pd = fi >= 0 && static_cast<size_t>(fi) < tag->rows() ? tag->degradations[fi] : 0;
    // The environment is read while the member is negative; a value of 0 or more is then kept for
    // later calls.
    if (env_val < 0) {
        const char* e = std::getenv("ENERGY_ADJ_TIMES");
        env_val = e != nullptr ? std::atoi(e) : 0;
    }
    const int k = env_val >= 1 ? env_val : 2;
    // The slowdown is multiplied by k, 2 unless the environment gives 1 or more, to leave a
    // margin. With pd 0.25 and t0 3600 this is (2 * 0.25 + 1) * 3600 = 5400.
    const int64_t v = static_cast<int64_t>(std::trunc((k * pd + 1) * t0));
    QvLimit& lim = step->getStepVars().wallClockLimit;
    dprintfx(D_FULLDEBUG, "%s: ENERGY: jcf_val: hard = %d, soft = %d\n", fn, static_cast<int>(lim.hard),
             static_cast<int>(lim.soft));
    dprintfx(D_FULLDEBUG, "%s: ENERGY: adj_val = %d, ptn = %10.2f, t0 = %d, tn = %d\n", fn, static_cast<int>(v), pd, t0,
             fi >= 0 ? tag->times[fi] : 0);
    int64_t hard = -1, soft = -1;
    // Only a time above the present limit counts: 5400 exceeds a limit of 3600 but not one of
    // 7200. When neither limit is exceeded, both stay as they are.
    if ((adjust & ADJ_SOFT_LIMIT) && v > lim.soft) soft = v;
    if ((adjust & ADJ_HARD_LIMIT) && v > lim.hard) hard = v;
    if (hard != -1 || soft != -1) {
        lim.hard = hard;
        lim.soft = soft;
    }
    return 0;
}

// Checks a frequency set by the user; 0 means it passed or there was nothing to check. The cheap
// tests on the step come first and the tag lookup last.
int RkDaemon::chk_cpu_freq(Step* step) {
    static const char* const fn = "int RkDaemon::chk_cpu_freq(Step*)";
    StepVars& v = step->getStepVars();
    const int u = v.EnergyCPUFrequency;
    if (!isEnergyEnabled || u <= 0) return 0;
    if (v.energyPolicyTag.length() == 0) {
        dprintfx(D_ALWAYS, "%s: No energy tag is specified.\n", fn);
        return Step::ENERGY_NO_TAG_SET_ERR;
    }
    if (!step->cpu_freq_permitted()) {
        dprintfx(D_ALWAYS, "%s: The keyword set_frequency is not allowed to use in JCF.\n", fn);
        return Step::ENERGY_CPU_FREQ_NOT_PERMITTED_ERR;
    }
    if (!checkFrequency(u)) {
        dprintfx(D_ALWAYS, "%s: Invalid value of set_frequency(%d khz) is specified in JCF.\n", fn, u);
        return Step::ENERGY_CPU_FREQ_ERR;
    }
    string full = v.energyPolicyTag;
    // Looked up only to prove that the tag exists; the object is freed on return.
    std::unique_ptr<QvEnergyTag> tag(isEnergyTagExists(full, step->job(), step));
    if (tag == nullptr) {
        dprintfx(D_ALWAYS, "%s: Failed to find tag %s while energy_cpu_freq(%d) is set in JCF.\n", fn, full.c_str(), u);
        return Step::ENERGY_TAG_NOT_FOUND_ERR;
    }
    return 0;
}

// Returns 0 to accept the step and a Step error code to reject it. A step that does not qualify
// for energy handling is still accepted, with the energy flag off.
int RkDaemon::energyAdmission(Step* step, Job* job, int version) {
    static const char* const fn = "int RkDaemon::energyAdmission(Step*, Job*, int)";
    StepVars& v = step->getStepVars();
    Credential* cred = job != nullptr ? job->credential() : nullptr;
    const string owner = cred != nullptr ? cred->userName() : string();
    int u = 0;
    // The set frequency is honoured only above version 233; for 230 to 233 u stays 0 and the field
    // is ignored. At 229 and below the step is accepted with its energy settings untouched.
    if (version > 233) {
        const int c = chk_cpu_freq(step);
        if (c != 0) return c;
        u = v.EnergyCPUFrequency;
    }
    if (version <= 229) return 0;
    const int flags = step->energyFlags();
    // Energy handling needs a frequency or a tag, and machines not shared with other steps,
    // whatever the daemon's own setting.
    if ((u < 1 && v.energyPolicyTag.length() == 0) || step->sharingType() != Step::NOT_SHARED) {
        step->energyFlags(flags & ~Step::FLAG_ENERGY_ON);
        dprintfx(D_FULLDEBUG, "%s: ENERGY function is disabled for step %s\n", fn, step->id().c_str());
    } else if (isEnergyEnabled) {
        step->energyFlags(flags | Step::FLAG_ENERGY_ON);
        const int c = chk_energy_output_path(step);
        // The mail is an extra for users who asked for it; the step is rejected for a bad output
        // path either way.
        if (c != 0 && v.notification == StepVars::NOTIFY_ENERGY_DATA_ERROR) {
            string users, host, subject = job != nullptr ? job->name() : string(), content;
            dprintfToBuf(content, 0, "Invalid energy output file (%s) is specified in JCF.\n",
                         v.energyOutputFile.c_str());
            if (v.notifyUser.length() > 0) {
                users = v.notifyUser;
            } else {
                // The owner is mailed at the submitting host; an explicit notify user is used as
                // given, with no host.
                users = owner;
                host = job != nullptr ? job->submitHost() : string();
            }
            sendMsgMail(users, host, subject, content);
        }
        if (c != 0) return c;
        const double engsav = v.requestedEnergySavings != kNotSet ? v.requestedEnergySavings / 100.0 : 0;
        double perfd = v.MaxPerfDecreaseAllowed != kNotSet ? v.MaxPerfDecreaseAllowed / 100.0 : 0;
        // Later assignments win: performanceVariation replaces MaxPerfDecreaseAllowed, and the
        // installation's threshold replaces both under minimizeEnergy.
        if (v.performanceVariation != kNotSet) perfd = v.performanceVariation / 100.0;
        if (v.minimizeEnergy && engThreshold != nullptr) perfd = engThreshold->perf_threshold;
        // Minimize-time looks for rows beyond the default frequency, so it is refused when the
        // default already equals the nominal one.
        if (default_frequency == nominal_frequency && v.MinimizeTime) {
            dprintfx(D_ALWAYS,
                     "Error: %s: minimize_time_to_solution keyword can't be used when system is running in normal "
                     "frequency.\n",
                     fn);
            return Step::ENERGY_INVALID_POLICY;
        }
        // The selectors and the tag file read these values back from the step, so they must be
        // stored before any selection.
        step->energySavingReq(engsav);
        step->timeVariation(perfd);
        step->submittedEnergyTag(v.energyPolicyTag);
        // With a fixed frequency no tag row is consulted, so the estimates are 0, and the run must
        // not count as the first one that makes the tag.
        if (u > 0) {
            step->energyFlags(step->energyFlags() & ~Step::FLAG_ENERGY_FIRSTTIMERUN);
            step->runningFrequency(u);
            step->estimatedPower(0);
            step->estimatedTime(0);
        }
        dprintfx(D_FULLDEBUG, "%s: ENERGY function is enabled for step %s, set_frequency=%d\n", fn, step->id().c_str(),
                 u);
        dprintfx(D_FULLDEBUG, "%s: vars.engsav = %d, vars.perfd = %d, engsav = %f, perfd = %f\n", fn,
                 v.requestedEnergySavings, v.MaxPerfDecreaseAllowed, engsav, perfd);
    } else {
        step->energyFlags(flags & ~Step::FLAG_ENERGY_ON);
        dprintfx(D_ALWAYS,
                 "WARN: %s: ENERGY function is disabled on Schedd, energy aware keywords in JCF will be ignored for "
                 "step %s\n",
                 fn, step->id().c_str());
    }
    // A user-set frequency is final; the tag lookup and selection below are skipped.
    if (!step->EnergyOn() || u >= 1) return 0;

    string wetag = v.energyPolicyTag;
    // The search starts at the second character, so a leading dot does not count as a user
    // separator. The length test keeps that start within the text. For owner alice, "run1" becomes
    // "alice.run1".
    if (wetag.length() > 0 && std::strchr(wetag.c_str() + 1, '.') == nullptr) {
        wetag = owner + "." + wetag;
        // Stored back in the step because the accounting at completion splits this text again to
        // find the tag's user.
        v.energyPolicyTag = wetag;
        dprintfx(D_FULLDEBUG, "%s: now wetag = %s\n", fn, wetag.c_str());
    }
    dprintfx(D_FULLDEBUG, "%s: step tag = %s\n", fn, wetag.c_str());
    std::unique_ptr<char[]> userPart(getUserNameOfETag(wetag));
    std::unique_ptr<char[]> tagPart(getEtagName(wetag));
    string user = userPart != nullptr ? string(userPart.get()) : owner;
    string tagName(tagPart.get());
    QvEnergyTag* raw = nullptr;
    const int found = findEnergyTagFromDB(user, tagName, &raw, step);
    // Takes ownership at once, so that each return below frees the tag.
    std::unique_ptr<QvEnergyTag> tag(raw);
    dprintfx(D_FULLDEBUG, "%s: petag = %p, netag = %s\n", fn, static_cast<void*>(raw), tagName.c_str());
    // A negative result means the user could not be resolved; a tag that is merely absent leaves
    // the pointer null and is handled at the end.
    if (found < 0) {
        dprintfx(D_ALWAYS, "%s: ENERGY: ERROR: Can't get the uid of user %s, reject the job\n", fn, user.c_str());
        return Step::ENERGY_UID_NOT_FOUND_ERR;
    }
    if (tag != nullptr) {
        // Replaces the whole flag word, which also clears the first-run flag.
        step->energyFlags(Step::FLAG_ENERGY_ON);
        const string cluster = QvConfigReader::getString("ENERGY_HW_COUNTERS");
        // The step's own setting wins; -1 means it has none, and then the installation's "yes", in
        // any letter case, switches the counters on.
        const int hpm = v.hwCounters != -1 ? v.hwCounters : (strcasecmp(cluster.c_str(), "yes") == 0 ? 1 : 0);
        step->HPM(hpm);
        dprintfx(D_FULLDEBUG, "%s: hpm %d, var %d, cluster %s\n", fn, hpm, v.hwCounters, cluster.c_str());
        if (QvConfigReader::getString("ENERGY_FREQUENCY_PROGRAM").length() > 0) {
            // Here -1 marks the frequency as not decided yet, and there are no estimates to give.
            step->runningFrequency(-1);
            step->estimatedPower(0);
            step->estimatedTime(0);
            dprintfx(D_FULLDEBUG, "%s: use external program to determine the frequency.\n", fn);
        } else {
            long uid = cred != nullptr ? static_cast<long>(cred->uid()) : -1;
            // The credential's uid serves only for the owner's own tag; a tag of another user
            // needs that user's uid.
            if (user != owner || uid < 1) uid = energyUidOf(user.c_str());
            dprintfx(D_FULLDEBUG, "%s: euname = %s\n", fn, user.c_str());
            if (uid < 0) {
                dprintfx(D_ALWAYS, "%s: ENERGY: ERROR: Can't get the uid of user %s, reject the job\n", fn,
                         user.c_str());
                return Step::ENERGY_UID_NOT_FOUND_ERR;
            }
            updateDBLastUsedTime(tagName, static_cast<int>(uid), std::time(nullptr));
            dprintfx(D_FULLDEBUG, "%s: min energy = %d, min time = %d\n", fn, v.minimizeEnergy, v.MinimizeTime);
            int freq;
            // The policy keywords come first, then a performance variation if set, then the
            // savings and slowdown limits.
            if (v.minimizeEnergy || v.MinimizeTime) freq = selectedFrequencyPolicy(step, tag.get());
            else if (v.performanceVariation == kNotSet) freq = selectedFrequency(step, tag.get());
            else freq = selectedFrequencyEnhance(step, tag.get());
            // One test covers the selectors' negative codes and their 0 for "nothing to select
            // by".
            if (freq < 1) {
                dprintfx(D_ALWAYS, "%s: ENERGY: ERROR: Can't get the available frequency from energy tag, reject the job.\n",
                         fn);
                return Step::ENERGY_CPU_FREQ_NOT_FOUND_ERR;
            }
            step->runningFrequency(freq);
            const int idx = tag->indexOfFrequency(freq);
            // A program may choose a supported frequency that the tag has no row for; the
            // estimates are then left alone.
            if (idx >= 0 && static_cast<size_t>(idx) < tag->rows()) {
                dprintfx(D_FULLDEBUG, "%s: idx = %d, freq = %d\n", fn, idx, freq);
                step->estimatedPower(tag->powers[idx]);
                step->estimatedTime(tag->times[idx]);
            }
            // At the default frequency no slowdown is expected, so the limits need no change.
            if (v.adjustWallClock && freq != default_frequency) adjustWallClock(step, tag.get(), ADJ_BOTH, freq);
        }
    } else {
        // Only the owner can create a tag by running the step; naming another user's tag requires
        // that it exists.
        if (user != owner) {
            dprintfx(D_ALWAYS, "%s: ENERGY: ERROR: Can't find the energy tag %s, reject the job.\n", fn, wetag.c_str());
            return Step::ENERGY_TAG_NOT_FOUND_ERR;
        }
        step->energyFlags(step->energyFlags() | Step::FLAG_ENERGY_FIRSTTIMERUN);
        // The run that makes the tag is measured at the default frequency with the counters on,
        // since completion averages them only when HPM is set.
        step->HPM(1);
        step->runningFrequency(default_frequency);
    }
    dprintfx(D_FULLDEBUG, "%s: flag = %d, freq = %d.\n", fn, step->energyFlags(), step->runningFrequency());
    return 0;
}
