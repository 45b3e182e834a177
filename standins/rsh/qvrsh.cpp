// qvrsh: the far side of a remote shell for the tests' clusters.
//
//   qvrsh <host> [-n] <word> ...
//
// The host must be named in QV_HOSTS_FILE. The words are joined with blanks
// and run as one line by /bin/sh -c, as the caller, inside the host: when
// QV_RSH_NODES names a map ("<host> <pid>" lines, the processes that hold the
// nodes' namespaces, written by the cluster), the network, UTS and IPC
// namespaces of the host's holder are entered; otherwise (loopback nodes)
// QV_NODE_NAME is set to the host. "-n" reads standard input from
// /dev/null. The exit status is the line's; an unknown host gives 1 with a
// line. With QV_RSH_JOURNAL set, the host and the line are appended to that
// file first.
//
// The host goes into no shell line: it is only compared with the hosts
// file's names and the map's.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool hostKnown(const std::string& host) {
    const char* file = std::getenv("QV_HOSTS_FILE");
    if (file == nullptr || *file == '\0') return false;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string address, name;
        if (!(words >> address)) continue;
        while (words >> name)
            if (name == host) return true;
    }
    return false;
}

// The map is trusted only when it is the caller's (or root's) and nobody
// else may write it.
bool mapTrusted(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The holder's pid for host from the map; 0 when the map names none, -1
// when the map cannot be trusted.
long holderOf(const char* map, const std::string& host) {
    const int fd = open(map, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    if (!mapTrusted(fd)) {
        close(fd);
        return -1;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    std::istringstream in(text);
    for (std::string name; in >> name;) {
        long pid = 0;
        if (!(in >> pid)) break;
        if (name == host && pid > 0) return pid;
    }
    return 0;
}

bool enterNode(long pid) {
    static const struct {
        const char* name;
        int type;
    } kinds[] = {{"net", CLONE_NEWNET}, {"uts", CLONE_NEWUTS}, {"ipc", CLONE_NEWIPC}};
    for (const auto& k : kinds) {
        const std::string path = "/proc/" + std::to_string(pid) + "/ns/" + k.name;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const int rc = setns(fd, k.type);
        close(fd);
        if (rc != 0) return false;
    }
    return true;
}

void journal(const std::string& host, const std::string& line) {
    const char* file = std::getenv("QV_RSH_JOURNAL");
    if (file == nullptr || *file == '\0') return;
    const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::string entry = host + "\t" + line + "\n";
    if (write(fd, entry.data(), entry.size()) < 0) {
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qvrsh host [-n] command ...\n");
        return 1;
    }
    const std::string host = argv[1];
    int first = 2;
    bool no_input = false;
    if (std::strcmp(argv[first], "-n") == 0) {
        no_input = true;
        ++first;
    }
    if (first >= argc) {
        std::fprintf(stderr, "qvrsh: no command for %s\n", host.c_str());
        return 1;
    }
    if (!hostKnown(host)) {
        std::fprintf(stderr, "qvrsh: %s: unknown host\n", host.c_str());
        return 1;
    }
    std::string line;
    for (int i = first; i < argc; ++i) {
        if (i > first) line += ' ';
        line += argv[i];
    }
    journal(host, line);

    const char* map = std::getenv("QV_RSH_NODES");
    const long holder = map && *map ? holderOf(map, host) : 0;
    if (holder < 0) {
        std::fprintf(stderr, "qvrsh: %s may be written by others\n", map);
        return 1;
    }
    if (holder > 0) {
        if (!enterNode(holder)) {
            std::fprintf(stderr, "qvrsh: %s: cannot enter the node: %s\n", host.c_str(), std::strerror(errno));
            return 1;
        }
    } else {
        setenv("QV_NODE_NAME", host.c_str(), 1);
    }
    if (no_input) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd >= 0 && fd != 0) {
            dup2(fd, 0);
            close(fd);
        }
    }
    char* words[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), line.data(), nullptr};
    execv("/bin/sh", words);
    std::fprintf(stderr, "qvrsh: /bin/sh: %s\n", std::strerror(errno));
    return 127;
}
