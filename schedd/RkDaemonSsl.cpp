// The schedd's side of the transport between clusters: the TLS set-up, the
// listener for the commands that cross clusters, and the contact with the
// other clusters' central managers.
#include <fstream>
#include <sstream>

#include "config/MulticlusterModel.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReader.h"
#include "config/QvMCluster.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/SslContext.h"
#include "fwork/SslListenInfo.h"
#include "fwork/SslStreamQueue.h"
#include "schedd/AdminMail.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

const char* const ScheddSslService = "quarv_schedd_ssl";
const char* const CmSslService = "quarv_cm_ssl";
// Lines of the log's end that the failure mail carries.
constexpr int MailLogLines = 40;

const bool keywords = [] {
    QvConfigReadKeywords::add({{"CLUSTER_AUTH_DIR", CV_STRING}});
    return true;
}();

// 180 with no body: the other cluster's central manager answers by getting
// in contact with this cluster.
class RemoteCMContact : public OutboundTransAction {
public:
    RemoteCMContact() : OutboundTransAction(RemoteScheddResetCmd, SockStream) {
        origin(QV_XactSchedd);
        destination(QV_XactCM);
    }
    void do_command() override {
        stream->encode();
        if (!stream->endofrecord(TRUE)) status_ = 0;
    }
    // The next start-up or reconfiguration asks again.
    int reInit(int) override { return DEQUEUE; }
};

// The last lines of the schedd's log. Keys never reach the log, so none can
// reach the mail.
std::vector<std::string> logTail() {
    std::vector<std::string> lines;
    const string path = QvConfigReader::getString("SCHEDD_LOG");
    if (path.length() == 0) return lines;
    std::ifstream in(path.data());
    std::string l;
    while (std::getline(in, l)) {
        lines.push_back(l + "\n");
        if (lines.size() > static_cast<size_t>(MailLogLines)) lines.erase(lines.begin());
    }
    return lines;
}

}  // namespace

const std::set<int>& RkDaemon::crossClusterCommands() {
    static const std::set<int> commands = {58, 108, 109, 136, 137, 139, 141, 142, 144, 146, 148, 181, 182};
    return commands;
}

std::shared_ptr<const SslContext> RkDaemon::sslContext() const {
    std::lock_guard<std::mutex> g(ssl_lock_);
    return ssl_context_;
}

void RkDaemon::disableMulticluster() {
    if (QvConfig::this_cluster != nullptr) QvConfig::this_cluster->setMCluster(nullptr);
}

void RkDaemon::init_ssl_params() {
    bool failed_before;
    {
        std::lock_guard<std::mutex> g(ssl_lock_);
        failed_before = ssl_failed_;
    }
    // A failed set-up is not tried again before a restart.
    if (failed_before) {
        disableMulticluster();
        return;
    }
    QvMCluster* local = Multicluster::local();
    if (local == nullptr) return;
    const string host = HostResolver::localName();
    const bool gateway = Multicluster::amIGatewayMachine(host);
    const int security = local->multicluster_security;
    const string ciphers = local->ssl_cipher_list;
    const string cluster = local->name();
    local->rel_ref("Multicluster");
    if (!gateway) return;
    if (security != QvMCluster::MUSTER_SEC_SSL) {
        // Nothing travels between clusters without TLS.
        dprintfx(D_ALWAYS,
                 "%s: The multicluster security of cluster %s is not SSL; multicluster processing is disabled.\n",
                 myName(), cluster.data());
        disableMulticluster();
        return;
    }
    std::shared_ptr<SslContext> ctx = std::const_pointer_cast<SslContext>(sslContext());
    if (ctx) {
        const int n = ctx->readKeys();
        dprintfx(D_MULTICLUSTER, "%s: %d authorized cluster keys read.\n", myName(), n);
        return;
    }
    ctx = std::make_shared<SslContext>();
    const string dir = QvConfigReader::getString("CLUSTER_AUTH_DIR");
    std::string why;
    if (ctx->initializeSsl(dir.data(), ciphers.data(), cluster.data(), why) != 0) {
        dprintfx(D_ALWAYS, "%s: %s\n", myName(), why.c_str());
        dprintfx(D_ALWAYS, "%s: Unable to initialize the SSL security environment. Multi-cluster processing will be "
                           "disabled.\n",
                 "virtual void RkDaemon::init_params()");
        {
            std::lock_guard<std::mutex> g(ssl_lock_);
            ssl_failed_ = true;
        }
        sendSslFailureMail();
        disableMulticluster();
        return;
    }
    std::lock_guard<std::mutex> g(ssl_lock_);
    ssl_context_ = std::move(ctx);
}

void RkDaemon::sendSslFailureMail() {
    dprintfx(D_MULTICLUSTER, "Reporting SSL initialization failure to administrators.\n");
    std::vector<std::string> lines;
    std::ostringstream text;
    text << "Quarvel is unable to initialize the SSL security environment on machine "
         << HostResolver::localName().data() << ".\nMulticluster processing will be disabled on the machine.\n\n";
    lines.push_back(text.str());
    // The log's end holds the reason.
    for (std::string& l : logTail()) lines.push_back(std::move(l));
    AdminMail::send("Quarvel Problem", lines);
}

int RkDaemon::startSslListener() {
    std::shared_ptr<const SslContext> ctx = sslContext();
    if (!ctx) return 0;
    QvMCluster* local = Multicluster::local();
    if (local == nullptr) return 0;
    const int port = local->multicluster_port;
    local->rel_ref("Multicluster");
    {
        std::lock_guard<std::mutex> g(ssl_lock_);
        if (ssl_listening_) return 0;
        ssl_listening_ = true;
    }
    return startListener(new SslListenInfo(port, ScheddSslService, ctx, crossClusterCommands()));
}

void RkDaemon::requestRemoteCMContacts() {
    std::shared_ptr<const SslContext> ctx = sslContext();
    QvCluster* here = QvConfig::this_cluster;
    if (!ctx || here == nullptr) return;
    QvMCluster* local = Multicluster::local();
    if (local == nullptr) return;
    const string local_name = local->name();
    local->rel_ref("Multicluster");
    // The main cluster of a scale-across set asks; so does an inbound schedd
    // for the main cluster.
    bool ask = here->isScaleAcrossMain() != 0;
    if (!ask) {
        Vector<QvMCluster*>& known = QvConfig::multiclusterVector();
        for (int i = 0; i < known.size() && !ask; ++i) {
            QvMCluster* c = known[i];
            if (c != nullptr && c->flagIsSet(QvMCluster::MCLUSTER_SCALE_ACROSS_MAIN))
                ask = Multicluster::amIInboundMachine(HostResolver::localName(), c->name());
        }
    }
    if (!ask) return;
    Vector<QvMCluster*>& known = QvConfig::multiclusterVector();
    for (int i = 0; i < known.size(); ++i) {
        QvMCluster* c = known[i];
        if (c == nullptr || c->name() == local_name) continue;
        if (c->central_manager_list.empty()) {
            dprintfx(D_ALWAYS, "%s: Cluster %s names no central manager; it is not asked for contact.\n", myName(),
                     c->name().data());
            continue;
        }
        if (c->cmQueue() == nullptr) {
            QvMachine* m = QvMachine::get_machine(c->central_manager_list[0].data());
            if (m == nullptr) continue;
            MachineQueue* q = new SslStreamQueue(CmSslService, c->cm_multicluster_port, ctx, c->name());
            c->setCentralManager(m, q);
            q->rel_ref(__PRETTY_FUNCTION__);
        }
        dprintfx(D_MULTICLUSTER, "%s: Asking the central manager of cluster %s for contact.\n", myName(),
                 c->name().data());
        c->queueCM(new RemoteCMContact());
    }
}
