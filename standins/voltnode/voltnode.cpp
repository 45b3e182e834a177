// A stand-in for the remote power command, for tests: no hardware is touched.
// Everything lives under "<QV_SYSROOT>/var/lib/voltnode/" (QV_SYSROOT unset:
// "/"):
//
//   version         the line "-v" prints instead of "voltnode 2.7.1" (an
//                   empty file: no line at all)
//   version_exit    the exit code of "-v" (default 0)
//   state/<node>    the node's power state ("on" when there is no file)
//   error/<node>    a suspend or wake of the node prints this text (it holds
//                   "Error"), keeps its state and makes the command exit 1
//   fail            a suspend, wake or state query prints this text (none
//                   when empty; no colon), touches no node and exits 1
//   fail.<op>       the same for that operation only ("state", "suspend"
//                   or "wake"), so that a test fails a wake but not the
//                   state query before it
//   delay           seconds to sleep before a suspend, wake or state query
//   freeze/<node>   the path of a pid file: a suspend of the node sends that
//                   pid SIGSTOP; a wake sends SIGCONT and then SIGUSR1, as a
//                   node back from S3 makes its startd report itself
//   journal         one line per suspend or wake, appended:
//                   "op=<op> nodes=<list> option=<opt> exit=<code>"
//
// Command lines: "-v"; "<list> state -w 120"; "<list> suspend|wake -w 120
// [-o|-r]". <list> is node names joined by ",". Output: one "<node>: <text>"
// line per node.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

namespace {

std::string base() {
    std::string root = std::getenv("QV_SYSROOT") ? std::getenv("QV_SYSROOT") : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + "/var/lib/voltnode/";
}

// The file's text without its last newline; false when there is no file.
bool readFile(const std::string& path, std::string& text) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return true;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text << "\n";
    return static_cast<bool>(f);
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::string::size_type at = 0;
    while (at <= list.size()) {
        const std::string::size_type comma = list.find(',', at);
        const std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!name.empty()) out.push_back(name);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

// A node name is a file name here: nothing that leaves the directory.
bool safeName(const std::string& n) {
    return !n.empty() && n[0] != '.' && n.find('/') == std::string::npos;
}

void delay(const std::string& dir) {
    std::string text;
    if (!readFile(dir + "delay", text)) return;
    const double s = std::atof(text.c_str());
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

void signalNode(const std::string& dir, const std::string& node, bool wake) {
    std::string pidfile, pidtext;
    if (!readFile(dir + "freeze/" + node, pidfile) || !readFile(pidfile, pidtext)) return;
    const pid_t pid = static_cast<pid_t>(std::atol(pidtext.c_str()));
    if (pid <= 1) return;
    if (wake) {
        kill(pid, SIGCONT);
        kill(pid, SIGUSR1);
    } else {
        kill(pid, SIGSTOP);
    }
}

int version(const std::string& dir) {
    std::string line, code;
    if (!readFile(dir + "version", line)) line = "voltnode 2.7.1";
    if (!line.empty()) std::printf("%s\n", line.c_str());
    return readFile(dir + "version_exit", code) ? std::atoi(code.c_str()) : 0;
}

int state(const std::string& dir, const std::vector<std::string>& nodes) {
    delay(dir);
    std::string whole;
    if (readFile(dir + "fail", whole) || readFile(dir + "fail.state", whole)) {
        if (!whole.empty()) std::printf("%s\n", whole.c_str());
        return 1;
    }
    for (const std::string& n : nodes) {
        std::string s = "on";
        if (safeName(n)) readFile(dir + "state/" + n, s);
        std::printf("%s: %s\n", n.c_str(), s.c_str());
    }
    return 0;
}

int change(const std::string& dir, const std::string& op, const std::string& list, const std::string& option) {
    delay(dir);
    const std::vector<std::string> nodes = split(list);
    int rc = 0;
    std::string whole;
    if (readFile(dir + "fail", whole) || readFile(dir + "fail." + op, whole)) {
        if (!whole.empty()) std::printf("%s\n", whole.c_str());
        rc = 1;
    } else {
        const bool wake = op == "wake";
        for (const std::string& n : nodes) {
            std::string err;
            if (!safeName(n)) {
                std::printf("%s: Error: bad node name\n", n.c_str());
                rc = 1;
                continue;
            }
            if (readFile(dir + "error/" + n, err)) {
                std::printf("%s: %s\n", n.c_str(), err.c_str());
                rc = 1;
                continue;
            }
            const std::string now = wake ? "on" : "suspend";
            writeFile(dir + "state/" + n, now);
            signalNode(dir, n, wake);
            std::printf("%s: %s\n", n.c_str(), now.c_str());
        }
    }
    std::fflush(stdout);
    std::ofstream j(dir + "journal", std::ios::app);
    j << "op=" << op << " nodes=" << list << " option=" << option << " exit=" << rc << "\n";
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = base();
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 1 && a[0] == "-v") return version(dir);
    // <list> <op> -w <seconds> [option]
    if (a.size() < 4 || a[2] != "-w") {
        std::fprintf(stderr, "usage: voltnode -v | <nodes> state|suspend|wake -w <seconds> [-o|-r]\n");
        return 2;
    }
    const std::string option = a.size() > 4 ? a[4] : "";
    if (a[1] == "state") return state(dir, split(a[0]));
    if (a[1] == "suspend" || a[1] == "wake") return change(dir, a[1], a[0], option);
    std::fprintf(stderr, "voltnode: unknown operation %s\n", a[1].c_str());
    return 2;
}
