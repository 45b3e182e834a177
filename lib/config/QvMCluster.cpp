/*
 * Models one cluster of a multicluster and the way to its central manager. Type registration at
 * start-up makes the class known to the registry, and locate() finds an existing cluster by name.
 * The flags are guarded by cluster_cm_lock, and set_cluster_up() also marks the change bit.
 * setCentralManager() owns the references to machine and queue that queueCM(), drainNegotiator()
 * and unBlockNegotiator() rely on, and the destructor releases them through the same method.
 */
#include "config/QvMCluster.h"

#include "config/QvMachine.h"
#include "fwork/MachineQueue.h"
#include "fwork/OutboundTransAction.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "thread/LockTrace.h"
#include "util/dprintf.h"

namespace {
// The bool exists so that the lambda runs during static initialization.
const bool installed = [] {
    TypeRegistry::install<QvMCluster>(QV_MClusterType);
    return true;
}();
}  // namespace

QvMCluster::~QvMCluster() { setCentralManager(nullptr, nullptr); }

// With "h2(c1,c2)" the host h2 serves c1 but not c3; names are compared exactly.
bool QvMCluster::GatewayHost::serves(const string& cluster) const {
    if (clusters.empty()) return true;
    for (const string& c : clusters)
        if (c == cluster) return true;
    return false;
}

bool QvMCluster::parseGatewayHosts(const string& text, std::vector<GatewayHost>& out, string& why) {
    // The hosts are collected here and swapped into out only at the end, so a text that fails to
    // parse leaves out untouched. An empty text succeeds with an empty list.
    std::vector<GatewayHost> hosts;
    const char* p = text.data();
    auto sep = [](char c) { return c == ' ' || c == '\t' || c == ','; };
    auto word = [](char c) { return c != '\0' && c != ' ' && c != '\t' && c != ',' && c != '(' && c != ')'; };
    while (*p) {
        while (sep(*p)) ++p;
        if (*p == '\0') break;
        const char* b = p;
        while (word(*p)) ++p;
        // No word starts here, so the character is a parenthesis. This also catches "h2 (c1)": the
        // space ends h2 as a host of its own, and the list then belongs to nobody.
        if (p == b) {
            why = "a list of clusters follows no host";
            return false;
        }
        GatewayHost h;
        h.host = string(b, static_cast<int>(p - b));
        if (*p == '(') {
            ++p;
            for (;;) {
                while (*p == ' ' || *p == '\t' || *p == ',') ++p;
                if (*p == ')') {
                    ++p;
                    break;
                }
                const char* cb = p;
                while (word(*p)) ++p;
                // Reached at the end of the text, as in "h2(c1", or at a second "(" inside the
                // list.
                if (p == cb) {
                    why = "the clusters of host ";
                    why += h.host;
                    why += " are not closed by \")\"";
                    return false;
                }
                h.clusters.emplace_back(cb, static_cast<int>(p - cb));
            }
            // "h2()" is refused because an empty list would mean that h2 serves every cluster.
            if (h.clusters.empty()) {
                why = "host ";
                why += h.host;
                why += " lists no cluster in its parentheses";
                return false;
            }
        } else if (*p == ')') {
            why = "a \")\" without its \"(\"";
            return false;
        }
        hosts.push_back(std::move(h));
    }
    out.swap(hosts);
    return true;
}

// Only the name and the flags are attributes; the hosts, ports and user lists of the stanza have
// no entry here.
const AttributeTable& QvMCluster::table() {
    static const AttributeTable t = AttributeTable::of<QvMCluster, Context>(
        attr<&QvMCluster::_name>(QV_VarMClusterName, "name"),
        attr<&QvMCluster::_flags>(QV_VarClusterFlags, "flags"));
    return t;
}

Context* QvMCluster::locate(Element& key) {
    string text;
    key.to_string(text);
    Vector<QvMCluster*>& known = QvConfig::multiclusterVector();
    for (int i = 0; i < known.size(); ++i) {
        QvMCluster* c = known[i];
        // The vector may hold null entries, which are skipped.
        if (c != nullptr && c->name() == text) {
            c->get_ref(__PRETTY_FUNCTION__);
            return c;
        }
    }
    return nullptr;
}

bool QvMCluster::flagIsSet(int f) {
    READ_LOCK(cluster_cm_lock, "cluster_cm_lock");
    bool set = (_flags & f) != 0;
    RELEASE_LOCK(cluster_cm_lock, "cluster_cm_lock");
    return set;
}

// Replaces the whole word, the up bit included, and marks no change bit, unlike set_cluster_up().
void QvMCluster::setFlags(int f) {
    WRITE_LOCK(cluster_cm_lock, "cluster_cm_lock");
    _flags = f;
    RELEASE_LOCK(cluster_cm_lock, "cluster_cm_lock");
}

int QvMCluster::flags() {
    READ_LOCK(cluster_cm_lock, "cluster_cm_lock");
    int f = _flags;
    RELEASE_LOCK(cluster_cm_lock, "cluster_cm_lock");
    return f;
}

bool QvMCluster::set_cluster_up(bool up) {
    WRITE_LOCK(cluster_cm_lock, "cluster_cm_lock");
    // Read under the same lock as the update, so the result tells which caller really made the
    // change. With flags 3, raising the cluster gives 7 and true; raising it again leaves 7 and
    // gives false.
    const bool was = (_flags & MCLUSTER_UP) != 0;
    if (up && !was) _flags |= MCLUSTER_UP;
    else if (!up && was) _flags &= ~MCLUSTER_UP;
    _changebits.setChangeBit(QV_VarClusterFlags);
    RELEASE_LOCK(cluster_cm_lock, "cluster_cm_lock");
    return up != was;
}

void QvMCluster::drainNegotiator() {
    if (cluster_cm_queue == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s: An attempt was made to use the NULL cluster_cm_queue data member, for cluster %s, to drain "
                 "negotiator transactions. There is likely to be an error in the QV configuration. The function call "
                 "is bypassed.\n",
                 __PRETTY_FUNCTION__, _name.data());
        return;
    }
    cluster_cm_queue->drainAndBlock();
}

void QvMCluster::unBlockNegotiator() {
    if (cluster_cm_queue == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s: An attempt was made to use the NULL cluster_cm_queue data member, for cluster %s, to unblock "
                 "negotiator transactions. There is likely to be an error in the QV configuration. The function call "
                 "is bypassed.\n",
                 __PRETTY_FUNCTION__, _name.data());
        return;
    }
    cluster_cm_queue->unBlockQueue();
}

void QvMCluster::requestRemoteCMContact(QvMCluster*) {}

void QvMCluster::setCentralManager(QvMachine* machine, MachineQueue* queue) {
    // The new references are taken before the old ones are dropped. Setting the same machine or
    // queue again therefore cannot let its count fall to zero in between.
    if (machine != nullptr) machine->get_ref(__PRETTY_FUNCTION__);
    if (queue != nullptr) queue->get_ref(__PRETTY_FUNCTION__);
    QvMachine* old_machine = _cm_machine;
    MachineQueue* old_queue = cluster_cm_queue;
    _cm_machine = machine;
    cluster_cm_queue = queue;
    if (old_queue != nullptr) old_queue->rel_ref(__PRETTY_FUNCTION__);
    if (old_machine != nullptr) old_machine->rel_ref(__PRETTY_FUNCTION__);
}

int QvMCluster::queueCM(OutboundTransAction* t) {
    if (t == nullptr) return 0;
    MachineQueue* q = cluster_cm_queue;
    if (q == nullptr) {
        dprintfx(D_ALWAYS, "%s: The cluster %s has no queue to its central manager; transaction %d is not sent.\n",
                 dprintf_command(), name().c_str(), t->getCommand());
        // Taking and dropping a reference releases a transaction that nobody else holds; the log
        // line above had to read its command first.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 0;
    }
    // The extra reference keeps the queue alive through enQueue(), even if setCentralManager()
    // drops the member's reference meanwhile.
    q->get_ref(__PRETTY_FUNCTION__);
    const int rc = q->enQueue(t, _cm_machine);
    q->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}
