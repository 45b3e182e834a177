/*
 * Carries a stop, recycle or reconfig request to the node's master as a signal, once the pid file
 * and /proc agree on which process that is. updateShm() takes the directory and program that
 * nodeFromConfiguration() found, gets a pid from readPidFile() and has isTheMaster() check it
 * before calling kill(). Either check can refuse, leaving its reason in the string why, which is
 * printed while nothing is signalled. If there is no master, the shared memory is removed instead.
 */
#include "configurator/MasterSignal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "configurator/NodeConfiguration.h"
#include "configurator/ShmRemoval.h"
#include "util/Printer.h"
#include "util/PrinterToStdout.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

namespace MasterSignal {

Node nodeFromConfiguration(const char* program) {
    Node n;
    QvConfigReader::install();
    QvConfig cfg;
    if (NodeConfiguration::read(cfg, program) != 1) return n;
    n.comm_directory = QvConfigReader::getString("COMM").data();
    n.master_program = QvConfigReader::getString("MASTER").data();
    return n;
}

pid_t readPidFile(const std::string& comm_directory, std::string& why) {
    // An empty directory name counts as "no master", just as a missing file does.
    if (comm_directory.empty()) return 0;
    const std::string path = comm_directory + "/" + PidFileName;
    // O_NOFOLLOW makes the open fail when the file itself is a symbolic link, and O_NONBLOCK keeps
    // it from waiting on a FIFO that has no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        why = path + ": cannot be opened, errno = " + std::to_string(errno);
        return -1;
    }
    struct stat st;
    // Zero-filled and read one byte short, so strtol() finds a terminator whatever the file holds.
    char buf[32] = {};
    ssize_t n = -1;
    // The tests look at the open descriptor, so the file examined is the file read. 022 covers
    // writing by group and others: mode 0644 passes, while 0664 leaves 020 and is refused.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0)
        n = read(fd, buf, sizeof buf - 1);
    else
        why = path + " is not a plain file owned and written by root alone";
    close(fd);
    if (n < 0) {
        if (why.empty()) why = path + ": cannot be read";
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(buf, &end, 10);
    // "1234\n" gives 1234, while an empty file or "12 34" is refused. Values below 1 must not get
    // through, because kill() takes 0 and negative numbers as groups of processes.
    if (errno != 0 || end == buf || (*end != '\n' && *end != '\0') || pid < 1 || pid > 0x3fffffff) {
        why = path + " does not hold a process id";
        return -1;
    }
    return static_cast<pid_t>(pid);
}

bool isTheMaster(pid_t pid, const std::string& master_program, std::string& why) {
    const std::string proc = SysRoot::path("/proc").data() + std::string("/") + std::to_string(pid);
    std::ifstream status(proc + "/status");
    if (!status) {
        why = "process " + std::to_string(pid) + " does not run";
        return false;
    }
    std::string line;
    bool root = false, seen = false;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        // The line lists the real user id first and the effective one second, so "Uid: 1001 0 0 0"
        // is accepted.
        std::istringstream in(line.substr(4));
        long real = -1, effective = -1;
        in >> real >> effective;
        seen = true;
        // A set-user-id master started by an administrator has its real
        // user; what counts is that it acts as root.
        root = effective == 0;
        break;
    }
    if (!seen || !root) {
        why = "process " + std::to_string(pid) + " does not run as root";
        return false;
    }
    char exe[4096];
    // readlink() writes no terminator, so one byte is kept back for the one added below.
    const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n < 0) {
        why = "the program of process " + std::to_string(pid) + " cannot be read";
        return false;
    }
    exe[n] = '\0';
    // The link in /proc names the resolved file, so links in the configured path are resolved
    // before comparing. A path that does not exist gives null and counts as different; free()
    // accepts that null.
    char* configured = master_program.empty() ? nullptr : realpath(master_program.c_str(), nullptr);
    const bool same = configured != nullptr && std::strcmp(configured, exe) == 0;
    std::free(configured);
    if (!same) {
        why = "process " + std::to_string(pid) + " runs " + exe + ", not the master program";
        if (!master_program.empty()) why += " " + master_program;
        return false;
    }
    return true;
}

int updateShm(const Node& node, int option) {
    std::string why;
    const pid_t pid = readPidFile(node.comm_directory, why);
    // The messages of this call go to standard output. The old default printer is put back and the
    // references are released at the end, so a return in between would skip both.
    Printer* out = new Printer(new PrinterToStdout, D_ALWAYS | D_DISPLAY | D_MACHINE);
    out->catalog("quarv.cat", "stdout");
    out->get_ref(nullptr);
    Printer* saved = Printer::acquireDefPrinter();
    Printer::setDefPrinter(out);
    // A refusal is printed and leaves this at 0; only a failed kill() or the removal's own result
    // changes it.
    int rc = 0;
    if (pid == 0) {
        dprintfx(D_MACHINE, "Deleting shared memory\n");
        rc = ShmRemoval::deleteShm(0, nullptr, nullptr);
    } else if (pid < 0) {
        dprintfx(D_ALWAYS, "The master's pid file is not trusted, nothing is signalled: %s.\n", why.c_str());
    } else if (!isTheMaster(pid, node.master_program, why)) {
        dprintfx(D_ALWAYS, "Quarv_master is not signalled: %s.\n", why.c_str());
    } else {
        // The first column holds Configurator's UpdateOption values. An option without a row, such
        // as UPDATE_NONE (-1), sends nothing.
        struct Row {
            int option, sig;
            const char *before, *failed;
        } const rows[] = {
            {2, SIGINT, "Sending SIGINT(recycle) to Quarv_master(%d) and other daemons\n",
             "SIGINT to Quarv_master pid %d failed. errno=%d\n"},
            {3, SIGHUP, "Sending SIGHUP(reconfig) to Quarv_master(%d)\n", "SIGHUP to Quarv_master pid %d failed. errno=%d\n"},
            {1, SIGTERM, "Sending SIGTERM(shutdown) to Quarv_master(%d)\n",
             "SIGTERM to Quarv_master pid %d failed. errno=%d\n"},
        };
        for (const Row& r : rows) {
            if (r.option != option) continue;
            dprintfx(D_MACHINE, r.before, static_cast<int>(pid));
            if (kill(pid, r.sig) != 0) {
                dprintfx(D_MACHINE, r.failed, static_cast<int>(pid), errno);
                rc = -1;
            }
        }
    }
    Printer::setDefPrinter(saved);
    if (saved) saved->rel_ref(nullptr);
    out->rel_ref(nullptr);
    return rc;
}

}  // namespace MasterSignal
