/*
 * Answers gateway and admission questions from the multicluster descriptions that the process
 * holds. The queries start from local() or find(), which hand out a counted reference, and wrap
 * the result in Held so that every return path gives it back. Host questions then go through
 * listed() or servers(), and the user, group and class questions share check(). Nothing is cached
 * here, so an answer reflects the descriptions at the time of the call.
 */
#include "config/MulticlusterModel.h"

#include <strings.h>

#include <cstring>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvMCluster.h"

namespace Multicluster {

namespace {

// Releases the reference of a description found above.
struct Held {
    // May be null, which is how a missing multicluster or unknown cluster arrives; callers test it
    // before use.
    QvMCluster* m;
    explicit Held(QvMCluster* c) : m(c) {}
    ~Held() {
        if (m) m->rel_ref("Multicluster");
    }
    // A copy would release the same reference a second time.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// A null cluster asks only whether the host is listed; otherwise the same entry must also serve
// that cluster.
bool listed(const std::vector<QvMCluster::GatewayHost>& hosts, const string& host, const string* cluster) {
    for (const auto& h : hosts)
        if (sameHost(h.host, host) && (cluster == nullptr || h.serves(*cluster))) return true;
    return false;
}

bool inList(const std::vector<string>& list, const string& name) {
    for (const string& s : list)
        if (s == name) return true;
    return false;
}

// With hosts a (serves X) and b (serves Y), asking for Y gives out = {b} and 0; asking for Z gives
// an empty out and 4. An empty host list is told apart as 3.
int servers(const std::vector<QvMCluster::GatewayHost>& hosts, const string& cluster, std::vector<string>& out) {
    out.clear();
    if (hosts.empty()) return 3;
    for (const auto& h : hosts)
        if (h.serves(cluster)) out.push_back(h.host);
    return out.empty() ? 4 : 0;
}

// The member pointers choose which pair of lists is consulted, so one body serves users, groups
// and classes. why is written for results 1 and 2 and left as it was for 0.
int check(const string& cluster, const string& name, const char* what,
          std::vector<string> QvMCluster::*include, std::vector<string> QvMCluster::*exclude, string& why) {
    Held c(find(cluster));
    if (c.m == nullptr) {
        why = "The cluster ";
        why += cluster;
        why += " is not part of the multicluster.";
        return 2;
    }
    // An empty include list admits everyone, and exclusion wins over inclusion: with include {ann,
    // bob} and exclude {bob}, ann gets 0 and bob gets 1.
    const bool included = (c.m->*include).empty() || inList(c.m->*include, name);
    if (included && !inList(c.m->*exclude, name)) return 0;
    why = "The cluster ";
    why += cluster;
    why += " does not take jobs of ";
    why += what;
    why += " ";
    why += name;
    why += ".";
    return 1;
}

}  // namespace

QvMCluster* local() {
    QvCluster* here = QvConfig::this_cluster;
    return here ? here->getMCluster("Multicluster") : nullptr;
}

QvMCluster* find(const string& cluster) {
    // Without a local description nothing is found, whatever the vector holds.
    Held here(local());
    if (here.m == nullptr) return nullptr;
    Vector<QvMCluster*>& known = QvConfig::multiclusterVector();
    for (int i = 0; i < known.size(); ++i) {
        QvMCluster* c = known[i];
        if (c != nullptr && c->name() == cluster) {
            c->get_ref("Multicluster");
            return c;
        }
    }
    return nullptr;
}

bool sameHost(const string& a, const string& b) {
    // An empty name matches nothing, not even another empty name.
    if (a.length() == 0 || b.length() == 0) return false;
    if (strcasecmp(a.data(), b.data()) == 0) return true;
    // A short name against a full one.
    const string& s = a.length() < b.length() ? a : b;
    const string& l = a.length() < b.length() ? b : a;
    // The short name must be free of dots and end exactly where the long one has its first dot:
    // "node1" matches "NODE1.site" (character 5 is '.') but not "node10.site" (character 5 is
    // '0'). Two names with different domains therefore never match.
    return std::strchr(s.data(), '.') == nullptr && strncasecmp(s.data(), l.data(), s.length()) == 0 &&
           l.data()[s.length()] == '.';
}

bool isThisMyLocalCluster(const string& cluster) {
    Held here(local());
    return here.m != nullptr && here.m->name() == cluster;
}

bool amIInboundMachine(const string& host) {
    Held here(local());
    return here.m != nullptr && listed(here.m->inbound_hosts, host, nullptr);
}

bool amIInboundMachine(const string& host, const string& cluster) {
    Held here(local());
    return here.m != nullptr && listed(here.m->inbound_hosts, host, &cluster);
}

bool amIOutboundMachine(const string& host) {
    Held here(local());
    return here.m != nullptr && listed(here.m->outbound_hosts, host, nullptr);
}

bool amIOutboundMachine(const string& host, const string& cluster) {
    Held here(local());
    return here.m != nullptr && listed(here.m->outbound_hosts, host, &cluster);
}

bool amIGatewayMachine(const string& host) { return amIInboundMachine(host) || amIOutboundMachine(host); }

int getLocalOutboundScheddList(const string& cluster, std::vector<string>& out) {
    out.clear();
    Held here(local());
    if (here.m == nullptr) return 1;
    // Looked up only to tell an unknown cluster (2) from one that no host serves (4); the hosts
    // come from the local description.
    Held target(find(cluster));
    if (target.m == nullptr) return 2;
    return servers(here.m->outbound_hosts, cluster, out);
}

int getRemoteInboundScheddList(const string& cluster, std::vector<string>& out) {
    out.clear();
    Held here(local());
    if (here.m == nullptr) return 1;
    Held target(find(cluster));
    if (target.m == nullptr) return 2;
    // The roles are reversed here: the other cluster's inbound hosts are searched for those that
    // serve our own name.
    return servers(target.m->inbound_hosts, here.m->name(), out);
}

int checkClusterUserExcludeInclude(const string& cluster, const string& user, string& why) {
    return check(cluster, user, "user", &QvMCluster::include_users, &QvMCluster::exclude_users, why);
}

int checkClusterGroupExcludeInclude(const string& cluster, const string& group, string& why) {
    return check(cluster, group, "group", &QvMCluster::include_groups, &QvMCluster::exclude_groups, why);
}

int checkClusterClassExcludeInclude(const string& cluster, const string& jobClass, string& why) {
    return check(cluster, jobClass, "class", &QvMCluster::include_classes, &QvMCluster::exclude_classes, why);
}

}  // namespace Multicluster
