// The resource manager's daemon object in a process of its own for the
// query interface's test: it reads the configuration (QV_MASTER_CFG), marks
// the machines of the kit as reported, fills its trees with a scenario's
// jobs, listens, serves the node's credentials, writes "u" on standard
// output when it is up and ends when its standard input closes.
//   resmgr_query_daemon PORT COMM SCENARIO [ADMIN...]
// Scenarios: "none", "jobs", "tasks", "energy", "listing" (numbered jobs
// with queue dates, a running step on qi-a1 and qi-a2), "machines" (the
// reported machines with the kit's fixed startd values).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/QvConfigReader.h"
#include "api/common/QueryAnswers.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/StreamSecurity.h"
#include "fwork/UserCommand.h"
#include "resmgr/tests/frame/QueryInterfaceKit.h"
#include "security/ClusterSecret.h"
#include "security/CredentialService.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {

std::vector<string> g_admins;

class QueryDaemon : public ResMgrDaemon {
public:
    bool EnergyCappingOn() override { return capping; }
    bool capping = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    SignalThread::block_signals();
    Thread::init_origin_thread();
    const int port = std::atoi(argv[1]);
    const std::string comm = argv[2];
    const std::string scenario = argv[3];
    for (int i = 4; i < argc; ++i) g_admins.emplace_back(argv[i]);
    UserCommand::administratorsSource = [] { return g_admins; };
    if (StreamSecurity::setupDaemon() != 0) return 3;
    HostResolver::setLocalName(qikit::DaemonNode);

    // Both live until the process ends.
    auto* d = new QueryDaemon();
    QvConfigReader::install();
    auto* cfg = new QvConfig();
    if (QvConfigReader::read(*cfg) != 1 || QvConfig::this_cluster == nullptr) return 4;
    for (const char* n : qikit::reported())
        if (auto* m = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(n))) m->status_flags |= qikit::Reported;
    d->registerCommands();
    if (scenario == "jobs") {
        for (const qikit::JobSpec& spec : qikit::jobs()) {
            Job* job = qikit::makeJob(spec);
            job->get_ref("query_daemon");
            if (d->addJob(job) != 0) return 5;
        }
    } else if (scenario == "tasks") {
        Job* job = qikit::tasksJob();
        job->get_ref("query_daemon");
        if (d->addJob(job) != 0) return 5;
    } else if (scenario == "energy") {
        QvCluster* cl = QvConfig::this_cluster;
        std::vector<std::string> rows = qikit::energyCoefficients();
        if (!QueryAnswers::setEnergyCoefficients(*cl, 1, rows)) return 5;
        cl->set_capping_stats(qikit::cappingStats());
        d->capping = true;
    } else if (scenario == "listing") {
        for (const qikit::JobSpec& spec : qikit::jobs()) {
            Job* job = qikit::makeJob(spec);
            // "host.N" numbers the job, "host.N.M" each step.
            const std::string id = spec.id;
            job->number(std::atoi(id.substr(id.rfind('.') + 1).c_str()));
            job->queued(86400 + 60 * job->number());
            JobStep::cursor_t link = nullptr;
            for (Step* st = job->getFirstJobStep(link); st != nullptr; st = job->getNextJobStep(link)) {
                const std::string sid = st->id().data();
                st->number(std::atoi(sid.substr(sid.rfind('.') + 1).c_str()));
                if (st->state() != Step::STATE_RUNNING) continue;
                for (const char* n : {"qi-a1", "qi-a2"}) {
                    UiLink<QvMachine>* c = nullptr;
                    st->machineStatus().insert_last(*QvMachine::get_machine(n), c);
                }
            }
            job->get_ref("query_daemon");
            if (d->addJob(job) != 0) return 5;
        }
    } else if (scenario == "machines") {
        for (const qikit::MachineSpec& spec : qikit::machineValues())
            if (auto* m = QvMachine::get_machine(spec.name)) qikit::applyMachineValues(*m, spec);
    } else if (scenario != "none") {
        return 2;
    }
    auto* li = new InetListenInfo(port, "query_daemon");
    if (d->startListener(li) != 0) return 6;
    CredentialService service(ClusterSecret::process(), qikit::ClientNode, comm + "/qv_credential_service");
    if (service.start() != 0) return 7;
    if (write(1, "u", 1) != 1) return 8;
    char c;
    while (read(0, &c, 1) > 0) {
    }
    service.stop();
    // The daemon's threads hold its objects: end without tearing them down.
    _exit(0);
}
