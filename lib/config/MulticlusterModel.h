#pragma once
// What the multicluster description says about this machine and the other
// clusters: which schedds are gateways (inbound: take work from other
// clusters; outbound: send to them), which schedds to reach for a cluster,
// and whom a cluster takes. Host names compare without case, and a short
// name matches the full name it starts.
#include <vector>

#include "util/String.h"

class QvMCluster;

namespace Multicluster {

// The local cluster's description, or the one named; with a reference for
// the caller; null without a multicluster, or for a name not in it.
QvMCluster* local();
QvMCluster* find(const string& cluster);

bool sameHost(const string& a, const string& b);
bool isThisMyLocalCluster(const string& cluster);

// This cluster's inbound (outbound) schedd host, for any cluster or for the
// cluster named.
bool amIInboundMachine(const string& host);
bool amIInboundMachine(const string& host, const string& cluster);
bool amIOutboundMachine(const string& host);
bool amIOutboundMachine(const string& host, const string& cluster);
// Named in the local cluster's inbound or outbound hosts.
bool amIGatewayMachine(const string& host);

// The local outbound schedds that serve cluster, in list order: 0, or 1
// without a multicluster, 2 for an unknown cluster, 3 when the local cluster
// names no outbound schedd, 4 when none serves that cluster.
int getLocalOutboundScheddList(const string& cluster, std::vector<string>& out);
// cluster's inbound schedds that take work from the local cluster: the same
// codes, 3 and 4 about that cluster's inbound hosts.
int getRemoteInboundScheddList(const string& cluster, std::vector<string>& out);

// Whether cluster takes work of that user, group or class: 0 it does, 1 it
// does not (why set), 2 without a multicluster or for an unknown cluster.
int checkClusterUserExcludeInclude(const string& cluster, const string& user, string& why);
int checkClusterGroupExcludeInclude(const string& cluster, const string& group, string& why);
int checkClusterClassExcludeInclude(const string& cluster, const string& jobClass, string& why);

}  // namespace Multicluster
