// The query test client of the cluster tests: asks the resource manager one
// query and prints what came back, one line per object, then the ending
// integer.
//
//   qve2equery -t jobs|summary|machines|cluster [-f all|user] -h host -p port [-U user]
//
// Printed lines:
//   job <id> <owner> <step id>:<state> ...
//   summary <name> <running> <pending> <waiting> <held> <preempted>
//   machine <name> <startd state>
//   cluster <startds> <available startds> <schedds> <available schedds>
//   ending <n>
// and "none" when no object came. Exits 0 when the answer was read whole,
// 1 when it was not, 3 for a usage or set-up error.
//
// Everything else comes from the environment, as a command's does: the
// configuration (QV_MASTER_CFG), the node's name (QV_NODE_NAME) and, as a
// user (-U, the process starts as root), the credential service of the
// node's master in the configuration's COMM directory.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/QueryParms.h"
#include "config/MachineRouter.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/JobSummary.h"
#include "job/Step.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"

namespace {

enum class Kind { Jobs, Summary, Machines, Cluster };

// One query to the resource manager; its answer as printed lines.
class Query : public OutboundTransAction {
public:
    Query(Kind kind, QueryParms* p, int command) : OutboundTransAction(command, SockStream), kind_(kind), parms_(p) {
        origin(QV_XactCommand);
        destination(QV_XactResd);
    }
    void do_command() override {
        stream->encode();
        Element* e = parms_;
        if (!stream->route(e) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        read_ = kind_ == Kind::Machines ? readMachines() : readObjects();
        stream->skiprecord();
    }
    int reInit(int) override { return DEQUEUE; }

    bool read_ = false;
    std::vector<std::string> lines;

private:
    bool ending() {
        Element* e = nullptr;
        if (!Element::route_decode(*stream, e) || e == nullptr) return false;
        int v = -1;
        const bool isInt = e->type() == QV_IntegerType && e->to_int(v);
        Element::discard(e);
        if (isInt) lines.push_back("ending " + std::to_string(v));
        return isInt;
    }
    bool readMachines() {
        MachineRouter mr;
        if (!mr.route_machines(*stream)) return false;
        // A record's element does not carry its name: the name goes beside it.
        for (size_t i = 0; i < mr.machines().size() && i < mr.machineNames().size(); ++i)
            if (auto* m = dynamic_cast<QvMachine*>(mr.machines()[i])) {
                std::string line = "machine ";
                ((line += mr.machineNames()[i].data()) += ' ') += m->startd_state().data();
                lines.push_back(line);
            }
        if (lines.empty()) lines.emplace_back("none");
        return ending();
    }
    bool readObjects() {
        bool any = false;
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(*stream, e) || e == nullptr) return false;
            if (e->type() == QV_IntegerType) {
                int v = -1;
                e->to_int(v);
                Element::discard(e);
                if (!any) lines.emplace_back("none");
                lines.push_back("ending " + std::to_string(v));
                return true;
            }
            any = true;
            std::string line;
            if (auto* j = dynamic_cast<Job*>(e)) {
                ((line = "job ") += j->id().data()) += ' ';
                line += j->credential() ? j->credential()->userName().data() : "-";
                JobStep::cursor_t link = nullptr;
                for (Step* s = j->getFirstJobStep(link); s != nullptr; s = j->getNextJobStep(link))
                    ((((line += ' ') += s->id().data()) += ':') += s->stateName());
            } else if (auto* js = dynamic_cast<JobSummary*>(e)) {
                ((line = "summary ") += js->get_name().data());
                for (int n : {js->get_running_count(), js->get_pending_count(), js->get_waiting_count(),
                              js->get_held_count(), js->get_preempted_count()})
                    (line += ' ') += std::to_string(n);
            } else if (auto* c = dynamic_cast<QvCluster*>(e)) {
                const QvClusterCounts k = c->machineCounts();
                line = "cluster";
                for (int n : {k.startd_total, k.startd_available, k.schedd_total, k.schedd_available})
                    (line += ' ') += std::to_string(n);
            } else {
                line = "object ";
                line += e->type_name();
            }
            lines.push_back(line);
            Element::discard(e);
        }
    }

    Kind kind_;
    QueryParms* parms_;
};

bool becomeUser(const std::string& user) {
    passwd entry{}, *pw = nullptr;
    std::vector<char> text(16384);
    return getpwnam_r(user.c_str(), &entry, text.data(), text.size(), &pw) == 0 && pw != nullptr &&
           setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: qve2equery -t jobs|summary|machines|cluster [-f all|user] -h host -p port [-U user]\n");
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    std::string type, filter = "all", host, user;
    int port = -1;
    int c;
    while ((c = getopt(argc, argv, "t:f:h:p:U:")) != -1) {
        switch (c) {
        case 't': type = optarg; break;
        case 'f': filter = optarg; break;
        case 'h': host = optarg; break;
        case 'p': port = std::atoi(optarg); break;
        case 'U': user = optarg; break;
        default: return usage();
        }
    }
    Kind kind;
    int command;
    if (type == "jobs") {
        kind = Kind::Jobs, command = QueryJobsCmd;
    } else if (type == "summary") {
        kind = Kind::Summary, command = QueryJobQueueSummaryCmd;
    } else if (type == "machines") {
        kind = Kind::Machines, command = QueryMachinesCmd;
    } else if (type == "cluster") {
        kind = Kind::Cluster, command = QueryClustersCmd;
    } else {
        return usage();
    }
    if (optind != argc || host.empty() || port <= 0 || (filter != "all" && filter != "user")) return usage();
    if (!user.empty() && !becomeUser(user)) {
        std::fprintf(stderr, "qve2equery: cannot run as %s\n", user.c_str());
        return 3;
    }
    if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);

    ApiProcess process;
    char program[] = "qve2equery";
    char* args[] = {program, nullptr};
    if (process.main(1, args) != 0 || process.config_complete == 0) {
        std::fprintf(stderr, "qve2equery: the process cannot start\n");
        return 3;
    }
    std::string service;
    if (string comm = QvConfigReader::getString("COMM"); comm.length() > 0)
        (service = comm.data()) += "/qv_credential_service";
    if (StreamSecurity::setupUser(service.c_str()) != 0) {
        std::fprintf(stderr, "qve2equery: the security set-up failed\n");
        return 3;
    }

    passwd entry{}, *pw = nullptr;
    std::vector<char> text(16384);
    if (getpwuid_r(getuid(), &entry, text.data(), text.size(), &pw) != 0 || pw == nullptr) return 3;
    auto* parms = new QueryParms(CMD_FROM_USER);
    parms->get_ref(nullptr);
    parms->setCmd(command);
    parms->setUid(getuid());
    parms->setName(string(pw->pw_name));
    parms->setFlag(filter == "user" ? QUERY_USER : QUERY_ALL);

    Machine* m = Machine::get_machine(host.c_str());
    if (m == nullptr) return 3;
    auto* t = new Query(kind, parms, command);
    t->get_ref(nullptr);
    m->queueTransaction(t, "resource manager", port, SockStream);
    const bool whole = t->read_;
    for (const std::string& line : t->lines) std::printf("%s\n", line.c_str());
    t->rel_ref(nullptr);
    parms->rel_ref(nullptr);
    StreamSecurity::reset();
    return whole ? 0 : 1;
}
