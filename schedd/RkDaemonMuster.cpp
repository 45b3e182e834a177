// The schedd's multicluster operations: return data to the commands that
// wait for it and the relay of return data from other clusters, and the
// queues to other clusters' schedds.
#include "api/common/RemoteReturnDataOutboundTransaction.h"
#include "api/common/SubmitReturnData.h"
#include "config/MulticlusterModel.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvMCluster.h"
#include "config/QvMachine.h"
#include "config/parser/ConfigStanza.h"
#include "fwork/RouteDaemon.h"
#include "fwork/SslContext.h"
#include "fwork/SslStreamQueue.h"
#include "job/ClusterInfo.h"
#include "job/Job.h"
#include "schedd/RemoveMovedJobOutboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "util/dprintf.h"

namespace {

// Service name given to the TLS queues that queueRemoteSchedd creates.
const char* const ScheddSslService = "quarv_schedd_ssl";

// A transaction that is not queued goes, unless its caller holds it.
void drop(OutboundTransAction* t) {
    // Taking a reference and giving it back makes the count decide: with no other holder it falls
    // to zero here, and with one the transaction stays.
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
}

// The other cluster whose inbound or outbound hosts name host, with a
// reference for the caller; null when none does.
QvMCluster* clusterOfGateway(const string& host, const string& local_name) {
    // Searches the configured clusters in order, and the first match wins. The reference is taken
    // before the pointer is returned, and the caller must give it back under the same
    // "Multicluster" tag.
    Vector<QvMCluster*>& known = QvConfig::multiclusterVector();
    for (int i = 0; i < known.size(); ++i) {
        QvMCluster* c = known[i];
        // The local cluster is skipped so that one of its own gateways is not mistaken for a way
        // out to another cluster.
        if (c == nullptr || c->name() == local_name) continue;
        for (const auto* list : {&c->inbound_hosts, &c->outbound_hosts}) {
            for (const QvMCluster::GatewayHost& h : *list) {
                if (Multicluster::sameHost(h.host, host)) {
                    c->get_ref("Multicluster");
                    return c;
                }
            }
        }
    }
    return nullptr;
}


}  // namespace

// Gives back the map's reference on each queue. A sender still inside enQueue holds one of its
// own.
RkDaemon::RemoteScheddQueues::~RemoteScheddQueues() {
    for (auto& e : byHost) e.second->rel_ref(nullptr);
}

// Local means named by a machine stanza of the configuration; having a machine object is not
// enough. An empty host is local to nothing.
bool RkDaemon::isLocalClusterHost(const string& host) {
    if (host.length() == 0) return false;
    for (const string& name : QvConfigReader::stanzaNames(STANZA_MACHINE))
        if (Multicluster::sameHost(name, host)) return true;
    return false;
}

// Takes t over on each path: it is either handed to a queue or dropped, so a caller without its
// own reference must not use it afterwards. The result is 0 when nothing was sent, otherwise what
// the queue returns.
int RkDaemon::queueRemoteSchedd(OutboundTransAction* t, const string& host) {
    static const char* const fn = "RkDaemon::queueRemoteSchedd";
    if (isLocalClusterHost(host)) {
        QvMachine* m = QvMachine::get_machine(host.data());
        if (m == nullptr) {
            drop(t);
            return 0;
        }
        return m->queueSchedd(t);
    }
    // The name is copied before the reference goes back; after that the pointer is only compared
    // with null. Without a local cluster no search is made, and the command ends as one to an
    // unknown schedd.
    QvMCluster* local = Multicluster::local();
    const string local_name = local != nullptr ? local->name() : string();
    if (local != nullptr) local->rel_ref("Multicluster");
    QvMCluster* c = local != nullptr ? clusterOfGateway(host, local_name) : nullptr;
    if (c == nullptr) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s is a schedd of no cluster of the multicluster; command %d is not sent.\n",
                 fn, host.data(), t->getCommand());
        drop(t);
        return 0;
    }
    // Name and port are copied out first, because c may not be used once its reference is
    // returned.
    const string cluster = c->name();
    const int port = c->multicluster_port;
    c->rel_ref("Multicluster");
    std::shared_ptr<const SslContext> ctx = sslContext();
    if (!ctx) {
        // Only a gateway with the TLS set-up talks to other clusters.
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: This schedd is not a multicluster gateway with TLS; command %d to %s of cluster %s is "
                 "not sent.\n",
                 fn, t->getCommand(), host.data(), cluster.data());
        drop(t);
        return 0;
    }
    MachineQueue* q;
    {
        // The lock covers finding or creating the queue, not the sending. The reference taken
        // under it keeps q valid until enQueue has returned. The first command to a host creates
        // the queue, and later ones share it.
        std::lock_guard<std::mutex> g(remote_schedd_queues_.m);
        MachineQueue*& slot = remote_schedd_queues_.byHost[std::string(host.data())];
        if (slot == nullptr) slot = new SslStreamQueue(ScheddSslService, port, ctx, cluster);
        q = slot;
        q->get_ref(nullptr);
    }
    const int rc = q->enQueue(t, QvMachine::get_machine(host.data()));
    q->rel_ref(nullptr);
    return rc;
}

// Builds the answer to a submit and sends it one of two ways: through a schedd of the submitting
// cluster when the job came from there, otherwise straight to the waiting command. A null job, or
// no usable way back, gives 0.
int RkDaemon::sendSubmitReturnData(Job* job, ReturnCmdType type, DataType data, int cmd, int rc,
                                   const string& message) {
    static const char* const fn = "RkDaemon::sendSubmitReturnData";
    if (job == nullptr) return 0;
    auto* r = new SubmitReturnData(type);
    // This reference spans the whole method, so r also gets released properly on the branches that
    // only log and create no transaction.
    r->get_ref(fn);
    r->setReturnCode(rc);
    r->setCmd(cmd);
    r->setFlags(data);
    r->messages(message);
    r->setJobId(job->id());
    r->setScheddHost(scheddHostName());
    r->setDestHostName(job->submitHost());
    r->setSocketPort(job->apiPort());
    int queued = 0;
    if (type == CMD_FROM_REMOTE_SCHEDD) {
        // The submitting cluster's outbound schedd that handed the job over
        // relays it to the command.
        ClusterInfo* ci = job->clusterInfo();
        // The empty list must be caught here, since the index below is size minus one and would
        // become -1.
        if (ci == nullptr || ci->localOutboundSchedds.size() == 0) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s names no outbound schedd; its return data is dropped.\n", fn,
                     job->id().data());
        } else {
            // The last entry is the one used: of three schedds, index 2.
            const string host = ci->localOutboundSchedds[ci->localOutboundSchedds.size() - 1];
            auto* t = new RemoteReturnDataOutboundTransaction(r);
            t->origin(QV_XactSchedd);
            t->destination(QV_XactSchedd);
            queued = queueRemoteSchedd(t, host);
        }
    } else if (job->submitHost().length() == 0 || job->apiPort() < 1 || job->apiPort() > 65535) {
        // Reached with an empty submit host or a port outside 1 to 65535, for example 0 when no
        // command listens.
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s has no command waiting for its return data.\n", fn, job->id().data());
    } else {
        auto* t = new RemoteReturnDataOutboundTransaction(r);
        t->origin(QV_XactSchedd);
        t->destination(QV_XactAPI);
        queued = queueAPI(t, job->submitHost(), job->apiPort());
    }
    r->rel_ref(fn);
    return queued;
}

// Each check ends the relay with 0 before a transaction exists, so data is then left as the caller
// passed it.
int RkDaemon::relayReturnData(ReturnData* data) {
    static const char* const fn = "RemoteReturnInboundTransaction::do_command";
    const string host = data->getDestHostName();
    const int port = data->getSocketPort();
    dprintfx(D_MULTICLUSTER, "(MUSTER) %s: Sending return data to host %s.\n", fn, host.data());
    // Return data only ever goes to a command of this cluster: the schedd
    // is no relay to anywhere a peer names.
    if (!isLocalClusterHost(host)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Host %s is not a machine of this cluster; the return data is dropped.\n", fn,
                 host.data());
        return 0;
    }
    if (port < 1 || port > 65535) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Port %d of host %s is no port; the return data is dropped.\n", fn, port,
                 host.data());
        return 0;
    }
    // queueAPI makes the same lookup but fails without a word; checking here first puts the host
    // in the log.
    if (Machine::get_machine(host.data()) == nullptr) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s.\n", fn, host.data());
        return 0;
    }
    auto* t = new RemoteReturnDataOutboundTransaction(data);
    t->origin(QV_XactSchedd);
    t->destination(QV_XactAPI);
    return queueAPI(t, host, port);
}

// Returns 0 when the host is not local or has no machine object, otherwise the result of queueing
// to that schedd. The code is passed on unchanged, so the receiver learns of a failed move too.
int RkDaemon::queueRemoveMovedJob(const string& job_id, const string& old_host, int return_code) {
    static const char* const fn = "RemoteReturnInboundTransaction::do_command";
    // Only a schedd of this cluster holds the moved job's old copy.
    if (!isLocalClusterHost(old_host)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s.\n", fn, old_host.data());
        return 0;
    }
    QvMachine* m = QvMachine::get_machine(old_host.data());
    if (m == nullptr) return 0;
    dprintfx(D_MULTICLUSTER, "(MUSTER) %s: Telling schedd %s the result %d of the move of job %s.\n", fn,
             old_host.data(), return_code, job_id.data());
    return m->queueSchedd(new RemoveMovedJobOutboundTransaction(job_id, return_code));
}
