// The remote power command: the probe, the node list and command lines, the
// child that runs the program (no shell: the line is split into its words),
// the per-node results of its output, the start-up power states and a
// region's power states.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "api/common/QvrControl.h"
#include "config/MachineLock.h"
#include "config/QvMachine.h"
#include "config/QvConfigReader.h"
#include "config/QvMachineGroup.h"
#include "fwork/Machine.h"
#include "resmgr/ChangePowerModeLocalTransaction.h"
#include "resmgr/MachineNameListPowerPoicyFunctor.h"
#include "resmgr/PowerInit.h"
#include "resmgr/PowerTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/SendStartdInfoOutboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "thread/Event.h"
#include "thread/LockTrace.h"
#include "thread/Process.h"
#include "thread/ProcessMgr.h"
#include "util/DebugFlags.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

namespace {

// One exec argument holds at most this much on Linux (with its NUL).
constexpr int MaxArgument = 128 * 1024 - 1;
constexpr int MaxNodeName = 255;

// The child the power command runs in; the process manager reaps it.
class PowerCommandProcess : public Process {};

std::mutex g_manager_mutex;

void ensureProcessManager() {
    std::lock_guard<std::mutex> g(g_manager_mutex);
    if (ProcessQueuedInterrupt::process_manager == nullptr) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
}

std::vector<std::string> words(const string& cmd) {
    std::vector<std::string> out;
    const std::string s = cmd.data();
    std::string::size_type at = 0;
    while (at < s.size()) {
        const std::string::size_type blank = s.find(' ', at);
        const std::string w = s.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
        if (!w.empty()) out.push_back(w);
        if (blank == std::string::npos) break;
        at = blank + 1;
    }
    return out;
}

// A command line split at its node list: the program, the list and the rest
// (from the blank after the list). False when there is no list.
bool splitAtList(const string& cmd, string& program, string& list, string& rest) {
    const int first = cmd.find(' ');
    if (first < 0) return false;
    int second = cmd.find(' ', first + 1);
    if (second < 0) second = cmd.length();
    program = cmd.substr(0, first);
    list = cmd.substr(first + 1, second - first - 1);
    rest = cmd.substr(second);
    return true;
}

// The list cut at commas into texts no longer than one exec argument.
std::vector<string> listPieces(const string& list) {
    std::vector<string> pieces;
    string piece;
    int at = 0;
    while (at <= list.length()) {
        int comma = list.find(',', at);
        if (comma < 0) comma = list.length();
        const string name = list.substr(at, comma - at);
        if (!piece.empty() && piece.length() + 1 + name.length() > MaxArgument) {
            pieces.push_back(piece);
            piece = string();
        }
        if (!piece.empty()) piece += ",";
        piece += name;
        at = comma + 1;
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

// The command line for one piece of the node list.
std::vector<string> commandPieces(const string& cmd) {
    string program, list, rest;
    if (!splitAtList(cmd, program, list, rest) || list.length() <= MaxArgument) return {cmd};
    std::vector<string> out;
    for (const string& piece : listPieces(list)) {
        string line = program;
        line += " ";
        line += piece;
        line += rest;
        out.push_back(line);
    }
    return out;
}

}  // namespace

ResMgrDaemon::PowerSettings ResMgrDaemon::powerSettings() {
    READ_LOCK(power_settings_lock, "power_settings_lock");
    PowerSettings s = _power_settings;
    RELEASE_LOCK(power_settings_lock, "power_settings_lock");
    return s;
}

void ResMgrDaemon::setPowerSettings(const PowerSettings& s) {
    WRITE_LOCK(power_settings_lock, "power_settings_lock");
    _power_settings = s;
    RELEASE_LOCK(power_settings_lock, "power_settings_lock");
}

string ResMgrDaemon::powerCommandPath() {
    READ_LOCK(power_settings_lock, "power_settings_lock");
    string p = _power_cmd_path;
    RELEASE_LOCK(power_settings_lock, "power_settings_lock");
    return p;
}

string ResMgrDaemon::powerCommandFile() { return SysRoot::path("/opt/vantor/bin/voltnode"); }

bool ResMgrDaemon::powerNodeName(const string& name) {
    if (name.empty() || name.length() > MaxNodeName || name[0] == '-') return false;
    for (int i = 0; i < name.length(); ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

int ResMgrDaemon::check_voltnode() {
    int major = 0, minor = 0, patch = 0;
    const string file = powerCommandFile();
    struct stat st;
    string cmd;
    if (stat(file.data(), &st) == 0) {
        cmd = file;
        cmd += " -v 2>/dev/null";
        WRITE_LOCK(power_settings_lock, "power_settings_lock");
        _power_cmd_path = file;
        RELEASE_LOCK(power_settings_lock, "power_settings_lock");
    } else {
        // Nothing found on the search path is ever run.
        cmd = "voltnode -v 2>/dev/null";
        dprintfx(D_FULLDEBUG, "%s: Energy: %s does not exist.\n", __PRETTY_FUNCTION__, file.data());
        return 0;
    }
    string output;
    const int status = ForkProcRunCmd(cmd, output);
    if (status != 0) return 0;
    const int nl = output.find('\n');
    const string line = output.substr(0, nl < 0 ? 99 : (nl < 99 ? nl : 99));
    if (line.empty()) return 0;
    std::vector<char> scratch(static_cast<size_t>(line.length()) + 1, '\0');
    std::sscanf(line.data(), "%*[^ ] %d.%d.%d%[^ ]", &major, &minor, &patch, scratch.data());
    if (major > 2) return 1;
    if (major == 2 && minor > 7) return 1;
    if (major == 2 && minor == 7 && patch > 0) return 1;
    return 0;
}

void ResMgrDaemon::stripNodeName(const SimpleVector<string>& nodes, string& out) {
    bool first = true;
    for (int i = 0; i < nodes.size(); ++i) {
        const string& n = nodes[i];
        if (!powerNodeName(n)) {
            dprintfx(D_ALWAYS, "%s: Energy: %s is not a host name, it is left out of the power command.\n",
                     __PRETTY_FUNCTION__, n.data());
            continue;
        }
        if (!first) out += ",";
        first = false;
        out += n.strtrunc('.');
    }
}

void ResMgrDaemon::composeCmdStr(PowerOperation operation, string& nodes, string& cmd) {
    if (operation == POWER_SUSPEND)
        dprintfx(D_FULLDEBUG, "The nodes will enter S3: %s\n", nodes.data());
    else
        dprintfx(D_FULLDEBUG, "The nodes will be resumed from S3: %s\n", nodes.data());
    string line = powerCommandPath();
    line += " ";
    line += nodes;
    line += operation == POWER_SUSPEND ? " suspend -w 120" : " wake -w 120";
    const string option = powerSettings().suspend_option;
    if (option == "shutdown")
        line += " -o";
    else if (option == "reset")
        line += " -r";
    line += " 2>&1";
    cmd = line;
    dprintfx(D_FULLDEBUG, "Energy: command line is %s\n", cmd.data());
}

int ResMgrDaemon::ForkProcRunCmd(const string& cmd, string& output) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
    std::vector<std::string> argv_words = words(cmd);
    // The redirection words of the line say where standard error goes.
    enum { ErrToPipe, ErrToNull, ErrKept } err_to = ErrKept;
    if (!argv_words.empty() && argv_words.back() == "2>&1") {
        err_to = ErrToPipe;
        argv_words.pop_back();
    } else if (!argv_words.empty() && argv_words.back() == "2>/dev/null") {
        err_to = ErrToNull;
        argv_words.pop_back();
    }
    const string program = powerCommandPath();
    if (argv_words.empty() || argv_words[0] != program.data() || program.empty() || program[0] != '/') {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: %s is not the power command, nothing is run.\n",
                 argv_words.empty() ? "" : argv_words[0].c_str());
        dprintfx(D_FULLDEBUG, "ENERGY: %s rc = %d\n", fn, -1);
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: can't create pipe. %d\n", errno);
        return -1;
    }
    ensureProcessManager();
    // Every descriptor is close-on-exec until the child moves it into
    // place: a command started meanwhile on another thread must not keep
    // this pipe open.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    FileDesc in(null_fd >= 0 ? fcntl(null_fd, F_DUPFD_CLOEXEC, 0) : -1);
    FileDesc out(fds[1]);
    const int err_src = err_to == ErrToPipe ? fds[1] : err_to == ErrToNull ? null_fd : 2;
    FileDesc err(err_src >= 0 ? fcntl(err_src, F_DUPFD_CLOEXEC, 0) : -1);
    if (null_fd >= 0) close(null_fd);
    FileDesc* handed[] = {&in, &out, &err};
    std::vector<char*> argv;
    for (std::string& w : argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);

    PowerCommandProcess child;
    child.setExecFailureEnds(true);
    Event ended;
    const int pid = child.spawnv(&ended, 3, handed, program.data(), argv.data());
    out.close();
    err.close();
    in.close();
    if (pid < 0) {
        close(fds[0]);
        output = "ERROR: fork error in ResMgrDaemon::ForkProcRunCmd.";
        dprintfx(D_ALWAYS, "ENERGY: ERROR: fork error.\n");
        dprintfx(D_FULLDEBUG, "ENERGY: %s rc = %d\n", fn, -1);
        return -1;
    }

    const int limit = powerSettings().command_time_limit;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit > 0 ? limit : 600);
    bool killed = false;
    char piece[1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count() > 1000000 ? 1000000 : left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(fds[0], piece, sizeof piece - 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        piece[n] = '\0';
        dprintfx(D_FULLDEBUG, "parent: %s\n", piece);
        output += string(piece, static_cast<int>(n));
    }
    close(fds[0]);
    // The end is reaped here as well as on the signal thread: a caller on
    // that thread (a reconfiguration) would otherwise wait for itself.
    for (bool stopped = killed; !ended.is_posted();) {
        ProcessQueuedInterrupt::process_manager->reap();
        if (ended.is_posted()) break;
        if (!stopped && std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            stopped = killed = true;
        }
        poll(nullptr, 0, 5);
    }
    int status = child.waitStatus();
    if (killed) {
        // A text of ours without a colon: the run failed as a whole.
        string text = "voltnode did not end within ";
        text += limit;
        text += " seconds and was killed";
        output = text;
        dprintfx(D_ALWAYS, "ENERGY: ERROR: %s.\n", text.data());
        if (status == 0) status = SIGKILL;
    }
    dprintfx(D_FULLDEBUG, "ENERGY: Vantor pid = %u, status = %d.\n", static_cast<unsigned>(pid), status);
    dprintfx(D_FULLDEBUG, "ENERGY: %s rc = %d\n", fn, status);
    return status;
}

int ResMgrDaemon::parseCmdResult(const string& output, std::map<string, string>& result) {
    int at = 0;
    for (;;) {
        const int colon = output.find(':', at);
        if (colon < 0) return 0;
        string key = output.substr(at, colon - at);
        key.strip();
        formFullHostname(key);
        const int nl = output.find('\n', colon + 1);
        const int end = nl < 0 ? output.length() : nl;
        string value = output.substr(colon + 1, end - colon - 1);
        value.strip();
        at = nl < 0 ? output.length() : nl + 1;
        result[key] = value;
        dprintfx(D_FULLDEBUG, "[EA]: %s: %s\n", key.data(), value.data());
    }
}

int ResMgrDaemon::parseFailedCmdResult(const string& cmd, const string& output, std::map<string, string>& result) {
    const int colon = output.find(':');
    if (colon < 0) return -1;
    string head = output.substr(0, colon);
    head.strip();
    if (cmd.find(head.data()) < 0) return -1;
    parseCmdResult(output, result);
    return 0;
}

int ResMgrDaemon::GetPowerState(const string& cmd, std::map<string, string>& result) {
    dprintfx(D_FULLDEBUG, "%s: Enter\n", __PRETTY_FUNCTION__);
    int rc = 0;
    string failed;
    for (const string& line : commandPieces(cmd)) {
        string output;
        if (ForkProcRunCmd(line, output) == 0) {
            parseCmdResult(output, result);
        } else if (parseFailedCmdResult(line, output, result) != 0) {
            failed += output;
            rc = -1;
        }
    }
    if (rc != 0) result[string("voltnode_failed")] = failed;
    dprintfx(D_FULLDEBUG, "%s: Leave\n", __PRETTY_FUNCTION__);
    return rc;
}

int ResMgrDaemon::ChangePowerState(const string& cmd, PowerOperation operation,
                                   std::map<string, string>& failure_map) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter(%d)\n", fn, static_cast<int>(operation));
    const std::vector<string> lines = commandPieces(cmd);
    int whole_failures = 0;
    string failed;
    std::map<string, string> piece_failures;
    for (const string& line : lines) {
        string output;
        if (ForkProcRunCmd(line, output) == 0) continue;
        std::map<string, string> results;
        if (parseFailedCmdResult(line, output, results) != 0) {
            ++whole_failures;
            failed += output;
            // Another piece may have run: this one's nodes did not change.
            string program, list, rest;
            if (lines.size() > 1 && splitAtList(line, program, list, rest)) {
                int at = 0;
                while (at <= list.length()) {
                    int comma = list.find(',', at);
                    if (comma < 0) comma = list.length();
                    string node = list.substr(at, comma - at);
                    formFullHostname(node);
                    piece_failures[node] = output;
                    at = comma + 1;
                }
            }
            continue;
        }
        for (const auto& [node, text] : results) {
            if (text.find("Error") < 0) continue;
            failure_map[node] = text;
            dprintfx(D_FULLDEBUG, "%s: %s: %s.\n", fn, node.data(), text.data());
        }
    }
    int rc = 0;
    if (whole_failures > 0 && whole_failures == static_cast<int>(lines.size())) {
        failure_map[string("voltnode_failed")] = failed;
        rc = -1;
    } else {
        for (const auto& [node, text] : piece_failures) failure_map[node] = text;
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%d)\n", fn, static_cast<int>(operation));
    return rc;
}

void initPowerStates(const SimpleVector<string>& nodes) {
    const char* fn = __PRETTY_FUNCTION__;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d == nullptr) return;
    dprintfx(D_FULLDEBUG, "%s: Energy: begins.\n", fn);
    string list;
    d->stripNodeName(nodes, list);
    string cmd = d->powerCommandPath();
    cmd += " ";
    cmd += list;
    cmd += " state -w 120";
    dprintfx(D_FULLDEBUG, "%s: Energy: command line = %s.\n", fn, cmd.data());
    std::map<string, string> states;
    if (d->GetPowerState(cmd, states) == 0) {
        d->SetPowerStates(states);
    } else {
        auto it = states.find(string("voltnode_failed"));
        const string why = it != states.end() ? it->second : string();
        dprintfx(D_ALWAYS, "%s: Energy: Failed to get power states from compute nodes due to %s.\n", fn, why.data());
        dprintfx(D_ALWAYS, "%s: Energy: Disable S3 function on this cluster.\n", fn);
        d->_s3_support = false;
    }
    dprintfx(D_FULLDEBUG, "%s: Energy: ends.\n", fn);
}

void ResMgrDaemon::SetPowerStates(const std::map<string, string>& states) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Energy: begins.\n", fn);
    Vector<string> hosts(0, 5);
    Vector<int> codes(0, 5);
    Vector<string> wake(0, 5);
    for (const auto& [node, text] : states) {
        auto* m = dynamic_cast<QvMachine*>(Machine::find_machine(node.data(), 1));
        if (m != nullptr) {
            lockMachine(m, fn);
            PowerStates ps = PowerError;
            if (text == "suspend") {
                ps = PowerManualS3;
                wake.insert(node);
            } else if (text == "on") {
                ps = PowerWorking;
            } else if (text == "off") {
                ps = PowerOff;
            }
            m->PowerFlags(ps);
            unlockMachine(m, fn);
            m->rel_ref(fn);
            hosts.insert(node);
            codes.insert(static_cast<int>(ps));
        }
        dprintfx(D_FULLDEBUG, "%s: %s: %s.\n", fn, node.data(), text.data());
    }
    if (hosts.size() > 0) {
        dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states.\n", fn);
        queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(hosts, codes, string()));
    }
    dprintfx(D_FULLDEBUG, "%s: need wake up %d nodes\n", fn, wake.size());
    if (wake.size() > 0) {
        initSelfQueue();
        queueResourceManager(new ChangePowerModeLocalTransaction(POWER_WAKE, wake));
    }
    dprintfx(D_FULLDEBUG, "%s: Energy: ends.\n", fn);
}

void ResMgrDaemon::fill_node_ps_list(const string& region, Vector<string>& names, Vector<int>& states) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", fn);
    Semaphore& sync = SendStartdInfoOutboundTransaction::machineGroupSync();
    READ_LOCK(sync, "QvMachineGroupSync");
    for (QvMachineGroup* g : SendStartdInfoOutboundTransaction::machineGroupsInNameOrder()) {
        dprintfx(D_FULLDEBUG, "%s: mg name = %s, mg = %p\n", fn, g->name().data(), static_cast<void*>(g));
        MachineNameListPowerPoicyFunctor names_of;
        g->traverseMemberMachineNames(names_of);
        for (int i = 0; i < names_of.machine_list.size(); ++i) {
            auto* m = dynamic_cast<QvMachine*>(Machine::find_machine(names_of.machine_list[i].data(), 1));
            if (m == nullptr) continue;
            if (m->getMyRegion() == region) {
                names.insert(m->name());
                lockMachineShared(m, fn);
                states.insert(static_cast<int>(m->PowerFlags()));
                unlockMachine(m, fn);
            }
            m->rel_ref(fn);
        }
        g->rel_ref(fn);
    }
    RELEASE_LOCK(sync, "QvMachineGroupSync");
    dprintfx(D_FULLDEBUG, "%s: Leave, host list size = %d.\n", fn, names.size());
}

void ResMgrDaemon::readPowerSettings() {
    PowerSettings s;
    s.suspend_option = QvConfigReader::getString("POWER_SUSPEND_OPTION");
    s.command_time_limit = QvConfigReader::getInt("POWER_COMMAND_TIME_LIMIT", 600);
    setPowerSettings(s);
}
