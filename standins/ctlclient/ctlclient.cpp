// The control test client: sends one control request (71) to a master and
// prints its answer.
//
//   qvctlclient -t type [-c class]... [-h host] [-p port] [-s service]
//               [-U user] [-n name] [-i uid]
//
// type is a control type's number or name (DRAIN, REREAD_CONFIG, ...);
// each -c adds a class argument ("" an empty one). host is the master's
// node (default: this node), resolved through QV_HOSTS_FILE; port defaults
// to the configuration's MASTER_STREAM_PORT. Everything else comes from the
// environment, so the client runs inside a node as its programs do: the
// configuration (QV_MASTER_CFG), the node's name (QV_NODE_NAME) and, as a
// user, the credential service of the node's master (-s, else the
// configuration's COMM directory). As root with the cluster secret named in
// the environment it speaks as a daemon and seals the parameters. -U runs as
// that user (the process must start as root); -n and -i name another user
// in the parameters than the one running.
//
// Prints "answer N" and exits 0 when the master accepted (N 0), 1 when it
// refused (N -1, or any other answer); "no answer" and 2 when none came;
// 3 for a usage or set-up error.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/ControlOutboundTransaction.h"
#include "api/common/CtlParms.h"
#include "config/QvConfigReader.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/StreamSecurity.h"

namespace {

const char* const TypeNames[] = {"BOOT",        "SHUTDOWN",     "RECYCLE",      "REREAD_CONFIG", "DRAIN",
                                 "DRAINSTARTD", "DRAINSCHEDD",  "DRAINCLASS",   "FLUSH",         "PURGE",
                                 "SUSPEND",     "RESUME",       "RESUMESTARTD", "RESUMESCHEDD",  "RESUMECLASS",
                                 "CAPTURE",     "VERSION",      "PURGESCHEDD",  "BOOTDRAINED",   "DUMPLOGS",
                                 "CKCONFIG",    "RMSHM",        "DUMPLOCKS"};

// A number (any, so that types the master does not know can be sent) or a
// name of the list.
bool parseType(const char* text, int& type) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*text && end && *end == '\0') {
        type = static_cast<int>(v);
        return true;
    }
    for (size_t i = 0; i < sizeof TypeNames / sizeof TypeNames[0]; ++i)
        if (std::strcmp(text, TypeNames[i]) == 0) {
            type = static_cast<int>(i);
            return true;
        }
    return false;
}

bool becomeUser(const std::string& user) {
    passwd entry{}, *pw = nullptr;
    std::vector<char> text(16384);
    return getpwnam_r(user.c_str(), &entry, text.data(), text.size(), &pw) == 0 && pw != nullptr &&
           setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: qvctlclient -t type [-c class]... [-h host] [-p port] [-s service] [-U user] [-n name] "
                 "[-i uid]\n");
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host, service, user, name;
    int port = -1, type = -1, uid = -1;
    bool typed = false;
    std::vector<std::string> classes;
    int c;
    while ((c = getopt(argc, argv, "t:c:h:p:s:U:n:i:")) != -1) {
        switch (c) {
        case 't':
            if (!parseType(optarg, type)) return usage();
            typed = true;
            break;
        case 'c': classes.emplace_back(optarg); break;
        case 'h': host = optarg; break;
        case 'p': port = std::atoi(optarg); break;
        case 's': service = optarg; break;
        case 'U': user = optarg; break;
        case 'n': name = optarg; break;
        case 'i': uid = std::atoi(optarg); break;
        default: return usage();
        }
    }
    if (!typed || optind != argc) return usage();
    if (!user.empty() && !becomeUser(user)) {
        std::fprintf(stderr, "qvctlclient: cannot run as %s\n", user.c_str());
        return 3;
    }
    if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);

    // The process object of a command: its queues run on this thread, and
    // it reads the configuration when there is one.
    ApiProcess process;
    char program[] = "qvctlclient";
    char* args[] = {program, nullptr};
    if (process.main(1, args) != 0) {
        std::fprintf(stderr, "qvctlclient: the process cannot start\n");
        return 3;
    }
    const bool configured = process.config_complete != 0;
    if (port < 0 && configured) port = QvConfigReader::getInt("MASTER_STREAM_PORT", Machine::master_stream_port);
    if (service.empty() && configured) {
        string comm = QvConfigReader::getString("COMM");
        if (comm.length() > 0) service = std::string(comm.data()) + "/qv_credential_service";
    }
    if (host.empty()) host = HostResolver::localName().data();

    const bool asDaemon = getuid() == 0 && std::getenv(StreamSecurity::SecretFileVariable) != nullptr;
    if (asDaemon ? StreamSecurity::setupDaemon() != 0 : StreamSecurity::setupUser(service.c_str()) != 0) {
        std::fprintf(stderr, "qvctlclient: the security set-up failed\n");
        return 3;
    }

    auto* parms = new CtlParms();
    parms->get_ref(nullptr);
    parms->type = type;
    for (const std::string& k : classes) parms->arguments.insert(string(k.c_str()));
    {
        passwd entry{}, *pw = nullptr;
        std::vector<char> text(16384);
        const bool known = getpwuid_r(getuid(), &entry, text.data(), text.size(), &pw) == 0 && pw != nullptr;
        parms->setUid(uid >= 0 ? static_cast<uid_t>(uid) : getuid());
        parms->setName(string(!name.empty() ? name.c_str() : known ? pw->pw_name : ""));
    }
    const int answer = ControlOutboundTransaction::send(host.c_str(), parms, port);
    parms->rel_ref(nullptr);
    StreamSecurity::reset();
    if (answer == ControlOutboundTransaction::NoAnswer) {
        std::printf("no answer\n");
        return 2;
    }
    std::printf("answer %d\n", answer);
    return answer == 0 ? 0 : 1;
}
