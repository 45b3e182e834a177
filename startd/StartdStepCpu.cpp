// A step's SMT switches, its CPU map files and its virtual master address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "config/QvMachine.h"
#include "job/Node.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "startd/StartdLinuxPCoreManager.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace {
using Smt = StartdLinuxPCoreManager;
const char* smtName(int s) { return StartdMachine::smtStateName(s); }
// Sizes the map array, bounds the old CPU numbers accepted as an index and sets the number of
// lines written, so the three stay in step.
constexpr int kTranslationLines = 1024;
}  // namespace

// Asks the core manager to switch SMT off and records the new state on the local machine once that
// worked. Returns 0 on success and -1 otherwise, also when there is no local machine or core
// manager.
int StartdStep::disableSMT() {
    const char* fn = __PRETTY_FUNCTION__;
    StartdMachine* m = StartdMachine::local();
    PCoreManager* cores = m != nullptr ? m->pcoreManager() : nullptr;
    if (cores == nullptr) return -1;
    if (cores->disableSMT() == 1) {
        m->set_smt_state(Smt::SMT_DISABLED);
        dprintfx(D_FULLDEBUG, "%s: Disable SMT successfully.\n", fn);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Failed to disable SMT.\n", fn);
    // The recorded state is untouched by the failed attempt, so it still names the mode to go back
    // to.
    const int was = m->smt_state();
    if (was == Smt::SMT_ENABLED || was == Smt::SMT_SMT2) {
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn,
                 smtName(Smt::SMT_ENABLED));
        // The outcome of this rollback is not looked at: the caller gets -1 either way, and the
        // recorded state stays what it was before the call.
        cores->enableSMT(was);
    }
    return -1;
}

// Counterpart of disableSMT. The state argument picks the mode, SMT_ENABLED or SMT_SMT2 in the
// calls made here, and is also the value stored on the machine.
int StartdStep::enableSMT(int state) {
    const char* fn = __PRETTY_FUNCTION__;
    StartdMachine* m = StartdMachine::local();
    PCoreManager* cores = m != nullptr ? m->pcoreManager() : nullptr;
    if (cores == nullptr) return -1;
    if (cores->enableSMT(state) == 1) {
        // Stored on every success; the report carries it when it changed.
        m->set_smt_state(state);
        dprintfx(D_FULLDEBUG, "%s: Enable SMT successfully.\n", fn);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Failed to enable SMT.\n", fn);
    // A rollback is tried just for a machine recorded as disabled; with another recorded state the
    // failure is reported and nothing more is switched.
    if (m->smt_state() == Smt::SMT_DISABLED) {
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn,
                 smtName(Smt::SMT_DISABLED));
        cores->disableSMT();
    }
    return -1;
}

// Brings the node back to its original SMT state where the step's request may have moved it away.
// Needs a started starter (StarterPid above 0), a parallel step and a machine that supports SMT;
// otherwise it returns silently.
void StartdStep::restoreSMT() {
    const char* fn = __PRETTY_FUNCTION__;
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr || StarterPid <= 0 || mode() != PARALLEL || m->smt_state() == Smt::SMT_NOT_SUPPORT) return;
    const int request = getStepVars().smtRequired;
    const int usage = sharingType();
    // Other steps may run on a shared node, so its SMT state is left alone. Request 2 asks for no
    // change anyway, hence no message about an ignored request in that case.
    if (usage != NOT_SHARED && usage != NOT_SHARED_STEP) {
        if (request != 2)
            dprintfx(D_ALWAYS,
                     "%s: node_usage is not specified to not_shared for the SMT request for step %s. The SMT request "
                     "is ignored.\n",
                     fn, id().data());
        return;
    }
    // Both states are read once, before any switch, so the tests below compare the same pair even
    // after enableSMT or disableSMT has stored a new state.
    const int orig = m->smt_original_state();
    const int cur = m->smt_state();
    if (request == 0) {
        dprintfx(D_FULLDEBUG, "%s: SMT is not requested for step %s. SMT original state=%s. SMT state=%s.\n", fn,
                 id().data(), smtName(orig), smtName(cur));
        // The switch is the last operand, so it runs only when the states call for it. With orig
        // SMT_SMT2 and cur SMT_DISABLED this calls enableSMT(SMT_SMT2), giving back the original
        // mode and not just any enabled one.
        if ((orig == Smt::SMT_ENABLED || orig == Smt::SMT_SMT2) && cur == Smt::SMT_DISABLED && enableSMT(orig) != 0)
            dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", fn, id().data());
    } else if (request == 1) {
        dprintfx(D_FULLDEBUG, "%s: SMT is requested for step %s. SMT original state=%s. SMT state=%s.\n", fn,
                 id().data(), smtName(orig), smtName(cur));
        // This test and the next need different values of orig, so at most one of the two switches
        // runs.
        if (orig == Smt::SMT_DISABLED && cur == Smt::SMT_ENABLED && disableSMT() != 0)
            dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", fn, id().data());
        if (orig == Smt::SMT_SMT2 && cur == Smt::SMT_ENABLED && enableSMT(Smt::SMT_SMT2) != 0)
            dprintfx(D_ALWAYS, "%s: Failed to enable SMT2 for step %s.\n", fn, id().data());
    } else {
        dprintfx(D_FULLDEBUG, "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n",
                 fn, id().data(), smtName(orig), smtName(cur));
    }
}

// With assignment true a non-empty current_ckpt_dir wins; otherwise the path is built from the
// step's variables. A ckptDir of "ck" with initialDir "/home/u" gives "/home/u/ck/ckpt_current",
// while an absolute "/ck" gives "/ck/ckpt_current".
string StartdStep::cpuMapDir(bool assignment) {
    if (assignment && !current_ckpt_dir.empty()) return current_ckpt_dir;
    const StepVars& v = getStepVars();
    string dir;
    if (v.ckptDir.length() > 0 && v.ckptDir[0] != '/') {
        dir = v.initialDir;
        dir += "/";
    }
    dir += v.ckptDir;
    dir += "/ckpt_current";
    return dir;
}

// Fills out with pairs of task instance id and CPU list for this machine and returns the smallest
// id, which both map writers use in their file names. With no matching instance out is empty and
// the result is INT_MAX.
int StartdStep::cpuAssignments(std::vector<std::pair<int, std::vector<int>>>& out) {
    out.clear();
    int smallest = INT_MAX;
    StartdMachine* here = StartdMachine::local();
    // The cursor has to start null; next() moves it along on each turn.
    ContextList<Node>::cursor_t c = nullptr;
    for (Node* n = nodes().next(c); n != nullptr; n = nodes().next(c)) {
        for (Task* t : n->tasks()) {
            // Instances of the master task get no entry, so they affect neither the list nor the
            // smallest id.
            if (t->taskType() == Task::MASTER) continue;
            for (TaskInstance* ti : t->instances()) {
                const String& on = ti->machineName();
                // An instance is skipped only when it names a machine other than this one. An
                // empty machine name, or no local machine to compare with, counts as a match.
                if (here != nullptr && !on.empty() && Machine::nameCompare(on.data(), here->name().data()) != 0)
                    continue;
                out.emplace_back(ti->id(), ti->cpuUsage().cpus());
                smallest = std::min(smallest, ti->id());
            }
        }
    }
    return smallest;
}

// Writes the CPU map that createCpuTranslationFile later reads, so the two must agree on the
// layout. Failures are logged and not returned to the caller.
void StartdStep::createCpuAssignmentFile() {
    const char* fn = __PRETTY_FUNCTION__;
    std::vector<std::pair<int, std::vector<int>>> tasks;
    const int smallest = cpuAssignments(tasks);
    string path = cpuMapDir(true);
    path += "/cpu_map.";
    path += smallest;
    int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        // Saved at once, since later calls may overwrite errno.
        const int err = errno;
        dprintfx(D_ALWAYS, "%s cannot create file, %s, errno = %d [%s].\n", fn, path.data(), err, std::strerror(err));
        return;
    }
    // The layout is a run of native 32-bit integers: the task id, its CPUs, then -1. Task 0 on
    // CPUs 4 and 5 and task 1 on CPU 6 give 0 4 5 -1 1 6 -1 -1.
    std::vector<int32_t> words;
    for (const auto& [task, cpus] : tasks) {
        words.push_back(task);
        for (int cpu : cpus) words.push_back(cpu);
        words.push_back(-1);
    }
    // This extra -1 stands where the next task id would be and ends the reader's outer loop. With
    // no tasks it is the whole file.
    words.push_back(-1);
    const size_t bytes = words.size() * sizeof(int32_t);
    if (::write(fd, words.data(), bytes) != static_cast<ssize_t>(bytes))
        dprintfx(D_ALWAYS, "%s cannot write file, %s, errno = %d [%s].\n", fn, path.data(), errno,
                 std::strerror(errno));
    ::close(fd);
}

// Pairs the CPUs in the saved map with those the same tasks hold now and writes an old-to-new
// table. Returns 0 when the table is fully written, 1 when a file can't be opened or the write
// falls short.
int StartdStep::createCpuTranslationFile() {
    const char* fn = __PRETTY_FUNCTION__;
    std::vector<std::pair<int, std::vector<int>>> tasks;
    const int smallest = cpuAssignments(tasks);
    unsigned map[kTranslationLines];
    // Starts as the identity, so a CPU that no task entry remaps translates to itself.
    for (int i = 0; i < kTranslationLines; ++i) map[i] = static_cast<unsigned>(i);
    const string dir = cpuMapDir(false);
    string old_path = dir;
    old_path += "/cpu_map.";
    old_path += smallest;
    FILE* in = std::fopen(old_path.data(), "rb");
    if (in == nullptr) {
        const int err = errno;
        dprintfx(D_ALWAYS, "%s cannot open file, %s, errno = %d [%s].\n", fn, old_path.data(), err,
                 std::strerror(err));
        return 1;
    }
    int32_t task = 0;
    // Ends at the closing -1, at end of file or on a short read.
    while (std::fread(&task, sizeof task, 1, in) == 1 && task >= 0) {
        // Stays null when the saved task has no instance here now; its CPUs are still read below
        // to reach the next task, but change nothing.
        const std::vector<int>* now = nullptr;
        for (const auto& [id, cpus] : tasks)
            if (id == task) now = &cpus;
        size_t k = 0;
        int32_t old_cpu = 0;
        while (std::fread(&old_cpu, sizeof old_cpu, 1, in) == 1 && old_cpu != -1) {
            // CPUs are matched by position in the list. Old CPUs 4 5 and new CPUs 8 9 for one task
            // set map[4] to 8 and map[5] to 9. Extra old CPUs without a new partner, and numbers
            // outside the table, are passed over.
            if (now != nullptr && k < now->size() && old_cpu >= 0 && old_cpu < kTranslationLines)
                map[old_cpu] = static_cast<unsigned>((*now)[k]);
            // Counts skipped entries too, so the positions of the two lists stay aligned.
            ++k;
        }
    }
    std::fclose(in);
    string path = dir;
    path += "/cpu_translation.";
    path += smallest;
    int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        const int err = errno;
        dprintfx(D_ALWAYS, "%s cannot create file, %s, errno = %d [%s].\n", fn, path.data(), err, std::strerror(err));
        return 1;
    }
    std::string text;
    char line[32];
    for (int i = 0; i < kTranslationLines; ++i) {
        // One line per CPU, old number first: the example above yields "4 8" and "5 9", and an
        // untouched CPU 7 yields "7 7".
        std::snprintf(line, sizeof line, "%u %u\n", static_cast<unsigned>(i), map[i]);
        text += line;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? 0 : 1;
}

// Adds the virtual master address to the machine record found under the NVX hostname. Either
// failure throws a QvError, so a normal return means the address was added.
void StartdStep::setupVirtualMaster() {
    const char* fn = __PRETTY_FUNCTION__;
    const string& vip = masterAddressVirtual();
    const string& host = zelmarNvxHostname();
    dprintfx(D_CKPT | D_TREES, "%s: Master VIP is %s.\n", fn, vip.data());
    dprintfx(D_CKPT | D_TREES, "%s: NVX Hostname is %s.\n", fn, host.data());
    in_addr a{};
    // inet_pton returns 1 only for a valid dotted IPv4 address; a host name or an empty string
    // ends here. The result in s_addr is in network byte order.
    if (inet_pton(AF_INET, vip.data(), &a) != 1)
        throw QvError(QvError::SEVWARNING, "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$d).\n", fn,
                      "inet_pton call failed", __FILE__, __LINE__);
    Machine* master = Machine::get_machine(host.data());
    // An unknown host and a refused address raise the same error; the null test must come first
    // because the call goes through master.
    if (master == nullptr || master->add_aux_in_addr_v4(a.s_addr) != 1)
        throw QvError(QvError::SEVWARNING, "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$d).\n", fn,
                      "Cannot add address to Machine BTrees", __FILE__, __LINE__);
}
