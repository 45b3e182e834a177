// The job control client stand-in: sends one request of the job control or
// resource manager interfaces to a schedd and prints each answer.
//
//   qvjobctl (-u path | -p port [-h host]) [-U user] [-S service] REQUEST ARGS...
//     complete JOBID QUEUED         89
//     delete JOBID USER             204
//     idle ID USER                  205
//     resume ID USER                221
//     preempt ID PREEMPTING ADAPTER 222
//     signal ID USER KIND VERIFY SIG GIVEN   220 (one answer per step)
//     mpich-ready STEPID PORT       164 (no answer)
//     mpich-terminate STEPID TEXT   166 (no answer)
//
// Prints "answer N" per answer, or "sent" for the requests without one;
// exits 1 when nothing came back. It speaks as the user who runs it (-U:
// as that user, the process starting as root): over the schedd's Unix
// socket, or across hosts with a credential from the node's credential
// service (-S names its socket). As root with the
// cluster secret named in the environment it speaks as a daemon. On a node
// named by QV_NODE_NAME (several nodes on one machine) its connections leave
// from that node's address, which its credential names.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fwork/HostResolver.h"
#include "fwork/StreamSecurity.h"
#include "standins/jobctl/JobCtlClient.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: qvjobctl (-u path | -p port [-h host]) [-U user] [-S service] REQUEST ARGS...\n");
    return 2;
}

// The numeric address of the node QV_NODE_NAME names, resolved as the
// daemons resolve it; empty when none is named or it does not resolve.
std::string nodeAddress() {
    const char* node = std::getenv("QV_NODE_NAME");
    if (node == nullptr || *node == '\0') return "";
    HostResolver::setLocalName(node);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (HostResolver::localAddress(AF_INET, addr, len) != 0 || addr.ss_family != AF_INET) return "";
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text) == nullptr) return "";
    return text;
}

int print(const std::vector<int>& answers) {
    for (int a : answers) std::printf("answer %d\n", a);
    return answers.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path, host = "127.0.0.1", user, service;
    int port = -1, c;
    while ((c = getopt(argc, argv, "u:p:h:U:S:")) != -1) {
        switch (c) {
            case 'u': path = optarg; break;
            case 'p': port = std::atoi(optarg); break;
            case 'h': host = optarg; break;
            case 'U': user = optarg; break;
            case 'S': service = optarg; break;
            default: return usage();
        }
    }
    std::vector<std::string> a(argv + optind, argv + argc);
    if (a.empty() || (path.empty() && port < 0)) return usage();
    if (!user.empty()) {
        passwd entry{}, *pw = nullptr;
        std::vector<char> text(16384);
        if (getpwnam_r(user.c_str(), &entry, text.data(), text.size(), &pw) != 0 || pw == nullptr ||
            setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) {
            std::fprintf(stderr, "qvjobctl: cannot run as %s\n", user.c_str());
            return 1;
        }
    }
    if (getuid() == 0 && std::getenv(StreamSecurity::SecretFileVariable) != nullptr) {
        if (StreamSecurity::setupDaemon() != 0) {
            std::fprintf(stderr, "qvjobctl: the cluster secret cannot be read\n");
            return 1;
        }
    } else if (StreamSecurity::setupUser(service.empty() ? nullptr : service.c_str()) != 0) {
        std::fprintf(stderr, "qvjobctl: the security layer cannot be set up\n");
        return 1;
    }
    JobCtlClient cl = path.empty() ? JobCtlClient::tcp(port, host, nodeAddress()) : JobCtlClient::unixPath(path);
    const std::string& r = a[0];
    auto n = [&](size_t i) { return std::atoi(a[i].c_str()); };
    if (r == "complete" && a.size() == 3) return print(cl.completeJob(a[1], n(2)));
    if (r == "delete" && a.size() == 3) return print(cl.deleteJob(a[1], a[2]));
    if (r == "idle" && a.size() == 3) return print(cl.idle(a[1], a[2]));
    if (r == "resume" && a.size() == 3) return print(cl.resume(a[1], a[2]));
    if (r == "preempt" && a.size() == 4) return print(cl.preempt(a[1], a[2], n(3)));
    if (r == "signal" && a.size() == 7) return print(cl.signal(a[1], a[2], n(3), a[4], n(5), n(6)));
    if ((r == "mpich-ready" && a.size() == 3) || (r == "mpich-terminate" && a.size() == 3)) {
        const bool sent = r == "mpich-ready" ? cl.mpichReady(a[1], n(2)) : cl.mpichTerminate(a[1], a[2]);
        std::printf(sent ? "sent\n" : "not sent\n");
        return sent ? 0 : 1;
    }
    return usage();
}
