/*
 * Turns configuration files, a shared memory segment or a given tree into the model's objects and
 * publishes them as the current pass. A source is first parsed or decoded into a ConfigTree;
 * build() makes the objects from it, and installTree() swaps the new pass in under the state lock
 * and releases the old one. Each object in a pass carries a reference held by that pass. When a
 * reading fails, the pass before it stays current. The getters work on a snapshot of the current
 * tree, so a reread does not disturb a caller in the middle of a lookup.
 */
#include "config/QvConfigReader.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <strings.h>
#include <string>
#include <unistd.h>
#include <unordered_map>

#include "config/QvAdapter.h"
#include "config/QvSwitchAdapter.h"
#include "config/QvCluster.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReadStanza.h"
#include "config/QvConfigSource.h"
#include "config/QvMCluster.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "config/parser/ConfigParser.h"
#include "config/parser/ConfigValue.h"
#include "config/QvConfigBuffers.h"
#include "config/QvConfigStats.h"
#include "config/QvShmConfig.h"
#include "fwork/HostResolver.h"
#include "fwork/QvNetProcess.h"
#include "fwork/UserCommand.h"
#include "sdo/ArrayElement.h"
#include "util/SimpleVector.h"
#include "util/dprintf.h"

namespace {

// Used when no cluster stanza says local: the stanza of this name is taken, or a cluster of this
// name is made.
constexpr const char* LOCAL_CLUSTER = "qv_cluster";

struct Item {
    string label;
    QvConfig* object;  // one reference held by the pass
};

// Everything one good pass made.
struct Pass {
    // Shared, because snapshot() and the QvConfigReadStanza objects can go on using the tree after
    // this pass has been released.
    std::shared_ptr<const ConfigTree> tree;
    MasterConfigData master;
    std::vector<Item> objects[STANZA_TYPE_COUNT];  // "default" not among them
    // Null for a type without a default stanza. find() does not look here; get_stanza() does.
    QvConfig* defaults[STANZA_TYPE_COUNT] = {};
    // Carries a reference of its own, besides the one in objects when the cluster came from a
    // stanza. A cluster made for want of a stanza is held by this pointer and is in no list.
    QvCluster* cluster = nullptr;
    std::vector<QvMCluster*> mclusters;

    // Gives back the references the pass holds. There is no destructor that does it, so a pass
    // that is dropped without this call leaks its objects. All lists are emptied, and a second
    // call finds nothing left to release.
    void release() {
        for (auto& list : objects)
            for (Item& i : list) i.object->rel_ref(__PRETTY_FUNCTION__);
        for (QvConfig*& d : defaults)
            if (d) d->rel_ref(__PRETTY_FUNCTION__);
        for (QvMCluster* m : mclusters) m->rel_ref(__PRETTY_FUNCTION__);
        if (cluster) cluster->rel_ref(__PRETTY_FUNCTION__);
        for (auto& list : objects) list.clear();
        // The index holds plain pointers without references, so it must not outlive the objects.
        // With indexed false, find() goes back to walking the list, which is empty by then.
        for (int t = 0; t < STANZA_TYPE_COUNT; ++t) {
            byLabel[t].clear();
            indexed[t] = false;
        }
        for (QvConfig*& d : defaults) d = nullptr;
        mclusters.clear();
        cluster = nullptr;
    }

    // Stamps all objects of the pass with the number of the reading that made them. The local
    // cluster is stamped separately because it may be in no list; a second stamp with the same
    // number changes nothing.
    void setCount(int n) {
        for (auto& list : objects)
            for (Item& i : list) i.object->setConfigCount(n);
        for (QvConfig* d : defaults)
            if (d) d->setConfigCount(n);
        for (QvMCluster* m : mclusters) m->setConfigCount(n);
        if (cluster) cluster->setConfigCount(n);
    }

    // Labels other than machines match exactly: those types are looked up
    // by label once indexed (the first of a label, as the walk finds it).
    std::unordered_map<std::string, QvConfig*> byLabel[STANZA_TYPE_COUNT];
    bool indexed[STANZA_TYPE_COUNT] = {};

    void index(StanzaType t) {
        // Machine names are compared by ConfigStanza::labelMatches(), which a plain hash lookup
        // cannot stand in for, so machines keep the walk.
        if (t == STANZA_MACHINE) return;
        byLabel[t].clear();
        byLabel[t].reserve(objects[t].size());
        // emplace() leaves an entry that is already there alone, so with two stanzas of one label
        // the earlier one is found.
        for (const Item& i : objects[t]) byLabel[t].emplace(std::string(i.label.data()), i.object);
        indexed[t] = true;
    }

    // The pointer is borrowed: a caller that keeps it beyond the state lock must take a reference
    // first. Before index() has run for a type the list is walked, so objects can be looked up
    // while the pass is still being built.
    QvConfig* find(StanzaType t, const char* name) const {
        if (indexed[t]) {
            auto it = byLabel[t].find(std::string(name ? name : ""));
            return it == byLabel[t].end() ? nullptr : it->second;
        }
        for (const Item& i : objects[t])
            if (ConfigStanza::labelMatches(t, i.label, name)) return i.object;
        return nullptr;
    }
};

// The lock guards both members, and installTree() and reset() also hold it while they change
// QvConfig::this_cluster and the multicluster vector. The diagnostics belong to the last attempt
// to read, which may have failed while current is from an earlier one.
struct State {
    std::mutex lock;
    std::unique_ptr<Pass> current;
    std::vector<ConfigDiagnostics::Item> diagnostics;
};

// Never deleted, so code that runs during process exit can still ask for the configuration.
State& state() {
    static State* s = new State;
    return *s;
}

// getpwnam_r() with a local buffer is used because getpwnam() returns storage shared by all
// threads. An unknown user, a lookup error or a record too large for the buffer gives an empty
// string.
string homeOf(const char* user) {
    struct passwd pw;
    struct passwd* res = nullptr;
    std::string buf(16384, '\0');
    if (getpwnam_r(user, &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_dir) return string();
    return string(res->pw_dir);
}

// What $(…) may name besides the keywords: facts of the reading host.
void defineHostMacros(ConfigTree& tree, const MasterConfigData& master) {
    // The node's own name, so that nodes sharing a machine (QV_NODE_NAME)
    // each expand $(host) for themselves. The variable is read here too:
    // not every reader (the configurator, a command) sets the local name
    // from it.
    const char* node = std::getenv("QV_NODE_NAME");
    string full = node && *node ? string(node) : HostResolver::localName();
    // The name is cut at its first dot: a.b.c gives hostname a.b.c, host a and domain b.c. A name
    // without a dot is its own host, and the domain is empty.
    int dot = full.find('.');
    tree.defineMacro("hostname", full);
    tree.defineMacro("host", dot >= 0 ? full.substr(0, dot) : full);
    tree.defineMacro("domain", dot >= 0 ? full.substr(dot + 1) : string());
    tree.defineMacro("tilde", homeOf(master.user_id));
}

// A machine's adapter of the stanza of that label: an aggregate when it
// lists managed adapters, which are built in turn (an adapter that lists
// itself, directly or further down, is reported and left out).
QvAdapter* buildAdapter(const ConfigTree& t, const ConfigEntry& from, const string& label, ConfigDiagnostics& diag,
                        std::vector<string>& path) {
    // Null means the adapter was reported and must be left out. The object is returned without a
    // reference taken here. The default stanza counts as unknown, since it only supplies values.
    const ConfigStanza* s = t.stanza(STANZA_ADAPTER, label.data());
    if (s == nullptr || s->isDefault()) {
        diag.report(from.file, from.line, "%s names the unknown adapter %s", from.key.c_str(), label.c_str());
        return nullptr;
    }
    // path holds the aggregates now being built, outermost first. If A manages B and B manages A,
    // path is A, B when A comes up again, and the inner A is refused; without this the recursion
    // would not end. Two separate aggregates may still list the same adapter, because each label
    // leaves path when its members are done.
    for (const string& p : path)
        if (p == label) {
            diag.report(from.file, from.line, "adapter %s manages itself", label.c_str());
            return nullptr;
        }
    std::vector<string> managed = s->getList("managed_adapters");
    const string kind = s->getString("adapter_kind");
    // An empty adapter_kind is accepted; managed_adapters then decides between a plain adapter and
    // an aggregate.
    if (!kind.empty() && kind != "ethernet" && kind != "multilink" && kind != "switch" && kind != "aggregate") {
        diag.report(from.file, from.line, "adapter %s has the unknown adapter_kind %s", label.c_str(), kind.data());
        return nullptr;
    }
    // Switch adapters and aggregates name files of the services daemon and
    // the loader: only a plain name may.
    if ((kind == "switch" || kind == "aggregate" || !managed.empty()) && !plainAdapterName(label)) {
        diag.report(from.file, from.line, "adapter %s is refused: its name is not a plain file name", label.c_str());
        return nullptr;
    }
    // The kind switch is tested first and wins over a list of managed adapters. Any other accepted
    // kind becomes an aggregate as soon as it lists members, even ethernet or multilink; kind
    // aggregate is one even with an empty list.
    QvAdapter* a;
    if (kind == "switch")
        a = new QvSwitchAdapter(label.data());
    else if (kind == "aggregate" || !managed.empty())
        a = new QvAggregateAdapter(label.data());
    else
        a = new QvAdapter(label.data());
    a->setInterfaceName(s->getString("interface_name"));
    a->setNetworkType(s->getString("network_type"));
    a->setInterfaceAddress(s->getString("interface_address"));
    a->setInterfaceNetmask(s->getString("interface_netmask"));
    a->setInterfaceAddressIpv6(s->getString("interface_address_ipv6"));
    a->setInterfaceNetmaskIpv6(s->getString("interface_netmask_ipv6"));
    // The object is asked for its type before the cast below, because a switch stanza that lists
    // managed adapters did not make a QvAggregateAdapter.
    if (!managed.empty() && a->isKindOf(QV_AggregateAdapterType)) {
        // A problem with a member is reported at the managed_adapters line of this stanza, not at
        // the machine's adapters line.
        const ConfigEntry* e = s->lookup("managed_adapters");
        path.push_back(label);
        for (const string& m : managed)
            if (QvAdapter* member = buildAdapter(t, *e, m, diag, path))
                static_cast<QvAggregateAdapter*>(a)->managedAdapters().add(member);
        path.pop_back();
    }
    return a;
}

void applyResources(QvMachine& m, const ConfigStanza& s, ConfigDiagnostics& diag) {
    // Cleared first because reInit() applies a stanza to a machine that already has resources;
    // they would otherwise add up.
    m.resourceList().clear();
    m.enforceResources(s.getBool("enforce_resources", false) ? 1 : 0);
    const ConfigEntry* e = s.lookup("resources");
    int from_startd = 0;
    if (e != nullptr) {
        std::vector<string> bad;
        m.resourceList().parse(e->value, &bad);
        for (const string& b : bad)
            diag.report(e->file, e->line, "resources: %s is not a resource with a value in parentheses", b.c_str());
        // The answers are ORed together, so a single resource that takes its amount from the
        // startd is enough to set the machine's flag.
        for (int i = 0; i < m.resourceList().size(); ++i) from_startd |= m.resourceList().at(i)->getResourcesFromStartd();
    }
    m.resourcesFromStartd(from_startd);
}

// A cluster's part of the multicluster: its gateways, ports, security and
// the users, groups and classes it takes.
void readMulticluster(QvMCluster& m, const ConfigStanza& s, ConfigDiagnostics& diag) {
    // Both gateway lists get the same treatment, each key paired with the member it fills. A key
    // that is absent is skipped without a message.
    for (auto [key, hosts] : {std::pair{"inbound_hosts", &m.inbound_hosts}, std::pair{"outbound_hosts", &m.outbound_hosts}}) {
        const ConfigEntry* e = s.lookup(key);
        string why;
        if (e != nullptr && !QvMCluster::parseGatewayHosts(e->value, *hosts, why))
            diag.report(e->file, e->line, "%s: %s; the list is ignored", key, why.c_str());
    }
    // Accepts 1 to 65535. A value of 70000 or 0 is reported and replaced by dflt. The message
    // points at the entry when there is one, otherwise at the stanza itself.
    auto port = [&](const char* key, int dflt) {
        int p = s.getInt(key, dflt);
        if (p <= 0 || p > 65535) {
            const ConfigEntry* e = s.lookup(key);
            diag.report(e ? e->file.data() : s.file().data(), e ? e->line : s.line(), "%s: %d is not a port; %d is used",
                        key, p, dflt);
            p = dflt;
        }
        return p;
    };
    m.multicluster_port = port("multicluster_port", QvMCluster::DefaultMulticlusterPort);
    m.cm_multicluster_port = port("central_manager_multicluster_port", QvMCluster::DefaultCmMulticlusterPort);
    // The comparison ignores case, so ssl counts as SSL. Any other value, and a missing key, gives
    // MUSTER_SEC_NOT_SET without a message.
    m.multicluster_security = strcasecmp(s.getString("multicluster_security").data(), "SSL") == 0
                                  ? QvMCluster::MUSTER_SEC_SSL
                                  : QvMCluster::MUSTER_SEC_NOT_SET;
    m.ssl_cipher_list = s.getString("ssl_cipher_list");
    m.central_manager_list = s.getList("central_manager_list");
    m.include_users = s.getList("include_users");
    m.exclude_users = s.getList("exclude_users");
    m.include_groups = s.getList("include_groups");
    m.exclude_groups = s.getList("exclude_groups");
    m.include_classes = s.getList("include_classes");
    m.exclude_classes = s.getList("exclude_classes");
}

// member: a machine of the table (not the default machine), which joins its group.
void applyMachine(QvMachine& m, const ConfigStanza& s, Pass& pass, ConfigDiagnostics& diag, bool member) {
    // Each setter is called even when the stanza lacks the key. Applying a stanza to a machine
    // that is already in use, as reInit() does, therefore also puts keys that have since been
    // removed back to their defaults.
    m.set_machine_speed(s.getDouble("machine_speed", 1.0));
    SimpleVector<string> features(0, 5);
    for (const string& f : s.getList("feature")) features.insert(f);
    Element* fe = ArrayElement::from(features);
    m.set_feature_list(fe);
    // The element only carries the list to the setter, so it is given back right after the call.
    fe->deallocate();
    SimpleVector<int> pools(0, 5);
    std::vector<int> ints;
    // A missing or malformed list leaves ints unused, and the machine gets an empty pool list.
    if (const ConfigEntry* e = s.lookup("pool_list"); e && ConfigValue::toIntList(e->value, ints))
        for (int i : ints) pools.insert(i);
    Element* pe = ArrayElement::from(pools);
    m.set_pool_list(pe);
    pe->deallocate();
    m.set_schedd_runs_here(s.getBool("schedd_runs_here", false) ? 1 : 0);
    // A schedd that runs is offered to clients unless the stanza says not.
    m.set_schedd_public(s.getBool("schedd_public", true) ? 1 : 0);
    m.set_submit_only(s.getBool("submit_only", false) ? 1 : 0);
    m.set_startd_runs_here(s.getBool("startd_runs_here", true) ? 1 : 0);
    m.set_master_node_exclusive(s.getBool("master_node_exclusive", false) ? 1 : 0);
    m.set_super_node(s.getInt("super_node", -1));
    m.set_super_segment(s.getInt("super_segment", -1));
    m.set_shuffle_exchange_segment(s.getInt("shuffle_exchange_segment", -1));
    m.set_sector(s.getInt("sector", -1));

    // The old adapters go before the new ones are built; a second application would otherwise
    // leave each adapter in the list twice.
    m.adapterList().clearList();
    if (const ConfigEntry* e = s.lookup("adapters")) {
        // One path serves all labels: buildAdapter() removes what it pushed, so it is empty again
        // before the next label.
        std::vector<string> path;
        for (const string& label : s.getList("adapters"))
            if (QvAdapter* a = buildAdapter(*pass.tree, *e, label, diag, path)) m.addAdapter(a);
    }
    applyResources(m, s, diag);

    // The default machine only carries values and must not show up as a member of a group.
    if (!member) return;
    QvMachineGroup* group = nullptr;
    if (const ConfigEntry* e = s.lookup("machine_group")) {
        // The cast relies on this list holding nothing but QvMachineGroup objects. The groups have
        // to be in the pass before the first machine is applied.
        group = static_cast<QvMachineGroup*>(pass.find(STANZA_MACHINE_GROUP, e->value));
        if (!group)
            diag.report(e->file, e->line, "machine %s names the unknown machine group %s", m.name().c_str(),
                        e->value.c_str());
    }
    // Also called with null, when the stanza names no group or an unknown one, so the machine's
    // group follows the stanza in each case.
    m.assign_machine_group(group);
    if (group) group->addMember(&m);
}

void applyRegion(QvRegion& r, const ConfigStanza& s) {
    Vector<string> managers(0, 5);
    for (const string& h : s.getList("region_mgr_list")) managers.insert(h);
    r.set_region_mgr_list(managers);
    r.set_adapterHeartbeatInterval(s.getInt("adapter_heartbeat_interval", QvRegion::DefaultHeartbeatInterval));
    r.set_adapterHeartbeatRetries(s.getInt("adapter_heartbeat_retries", QvRegion::DefaultHeartbeatRetries));
}

// A list keyword, else its single-host keyword as a list of one, so that
// configurations naming one host keep working.
std::vector<string> hostList(const ConfigTree& t, const char* list, const char* single) {
    // The list wins when both keywords are set. With an empty list and the single keyword set to
    // h1 the result is a list holding h1; with neither it is empty.
    std::vector<string> hosts = t.getList(list);
    if (hosts.empty()) {
        string one = t.getString(single);
        if (!one.empty()) hosts.push_back(one);
    }
    return hosts;
}

CentralRoles readRoles(const ConfigTree& t) {
    // A fresh CentralRoles brings the built-in ports. Passing each field as its own default keeps
    // that value when the keyword is absent.
    CentralRoles r;
    r.cm_list = hostList(t, "CENTRAL_MANAGER_LIST", "CENTRAL_MANAGER_HOST");
    r.resd_list = hostList(t, "RESOURCE_MGR_LIST", "RESOURCE_MGR_HOST");
    // Must come before the collector's port, which falls back to this value: with 9000 here and no
    // COLLECTOR_STREAM_PORT the collector gets 9000 too.
    r.cm_stream_port = t.getInt("CENTRAL_MANAGER_STREAM_PORT", r.cm_stream_port);
    // The collector shares the central manager's port unless it has its own.
    r.collector_stream_port = t.getInt("COLLECTOR_STREAM_PORT", r.cm_stream_port);
    r.resd_stream_port = t.getInt("RESOURCE_MGR_STREAM_PORT", r.resd_stream_port);
    r.regmgr_stream_port = t.getInt("REGION_MGR_STREAM_PORT", r.regmgr_stream_port);
    r.master_stream_port = t.getInt("MASTER_STREAM_PORT", r.master_stream_port);
    r.master_dgram_port = t.getInt("MASTER_DGRAM_PORT", r.master_dgram_port);
    r.master_config_port = t.getInt("MASTER_CONFIG_PORT", r.master_config_port);
    r.schedd_stream_port = t.getInt("SCHEDD_STREAM_PORT", r.schedd_stream_port);
    r.schedd_status_port = t.getInt("SCHEDD_STATUS_PORT", r.schedd_status_port);
    r.startd_stream_port = t.getInt("STARTD_STREAM_PORT", r.startd_stream_port);
    r.startd_dgram_port = t.getInt("STARTD_DGRAM_PORT", r.startd_dgram_port);
    // Reads the keyword names that the constructor of the keyword tables generates. Only the
    // executable falls back to a program default.
    for (int d = 0; d < CentralRoles::DaemonCount; ++d) {
        const auto daemon = static_cast<CentralRoles::Daemon>(d);
        const std::string k = CentralRoles::keyword(daemon);
        CentralRoles::Program& p = r.programs[d];
        p.executable = t.getString(k.c_str(), CentralRoles::defaultProgram(daemon));
        p.log = t.getString((k + "_LOG").c_str());
        p.coredump_dir = t.getString((k + "_COREDUMP_DIR").c_str());
    }
    return r;
}

// Takes the reference that Pass::release() later gives back. Returning the object lets a new one
// be held and stored in a single expression.
template <class T>
T* held(T* object) {
    object->get_ref(__PRETTY_FUNCTION__);
    return object;
}

// Builds the objects of a parsed configuration. Nothing here can fail: all
// that could went wrong in the reading, before.
std::unique_ptr<Pass> build(std::shared_ptr<const ConfigTree> tree, const MasterConfigData& master,
                            ConfigDiagnostics& diag) {
    // The order of the steps matters: machine groups come before the machines that join them, and
    // regions and clusters before the local cluster takes up its regions. References are taken as
    // objects are made, so the finished pass must end in release().
    auto pass = std::make_unique<Pass>();
    pass->tree = tree;
    pass->master = master;
    const ConfigTree& t = *tree;

    for (const ConfigStanza* s : t.stanzas(STANZA_MACHINE_GROUP))
        pass->objects[STANZA_MACHINE_GROUP].push_back({s->label(), held(new QvMachineGroup(s->label()))});
    if (t.defaultStanza(STANZA_MACHINE_GROUP)) pass->defaults[STANZA_MACHINE_GROUP] = held(new QvMachineGroup("default"));
    // find() trusts the index once it exists, so a group added after this line would not be found
    // until the loop at the end indexes again.
    pass->index(STANZA_MACHINE_GROUP);  // each machine looks its group up

    // These types have no model class here. Their objects point into the tree and share its
    // ownership.
    for (StanzaType type : {STANZA_CLASS, STANZA_USER, STANZA_GROUP}) {
        for (const ConfigStanza* s : t.stanzas(type))
            pass->objects[type].push_back({s->label(), held(new QvConfigReadStanza(tree, s))});
        if (const ConfigStanza* d = t.defaultStanza(type)) pass->defaults[type] = held(new QvConfigReadStanza(tree, d));
    }

    for (const ConfigStanza* s : t.stanzas(STANZA_REGION)) {
        QvRegion* r = held(new QvRegion(s->label()));
        applyRegion(*r, *s);
        pass->objects[STANZA_REGION].push_back({s->label(), r});
    }
    // The default region is kept apart in defaults, so the local cluster does not list it among
    // its regions.
    if (const ConfigStanza* d = t.defaultStanza(STANZA_REGION)) {
        QvRegion* r = held(new QvRegion("default"));
        applyRegion(*r, *d);
        pass->defaults[STANZA_REGION] = r;
    }

    // Clusters, the local one, and the multicluster when there are several.
    auto clusters = t.stanzas(STANZA_CLUSTER);
    for (const ConfigStanza* s : clusters) {
        QvCluster* c = held(new QvCluster(s->label()));
        pass->objects[STANZA_CLUSTER].push_back({s->label(), c});
        // The first stanza that says local wins; later ones are ordinary clusters. The extra
        // reference matches the separate one that release() drops for the local cluster.
        if (!pass->cluster && s->getBool("local", false)) pass->cluster = held(c);
    }
    if (t.defaultStanza(STANZA_CLUSTER)) pass->defaults[STANZA_CLUSTER] = held(new QvCluster("default"));
    if (!pass->cluster) {
        // The clusters are not indexed yet, so this walks the list. A configuration without any
        // cluster stanza still ends up with a local cluster, and the code below can use it without
        // a test.
        QvConfig* named = pass->find(STANZA_CLUSTER, LOCAL_CLUSTER);
        pass->cluster = held(named ? static_cast<QvCluster*>(named) : new QvCluster(LOCAL_CLUSTER));
    }
    // A single cluster stanza makes no multicluster objects, so its gateway and port keys are not
    // looked at.
    if (clusters.size() > 1) {
        for (size_t i = 0; i < clusters.size(); ++i) {
            const ConfigStanza* s = clusters[i];
            QvMCluster* m = held(new QvMCluster(s->label()));
            int flags = 0;
            if (s->getBool("main_scale_across_cluster", false)) flags |= QvMCluster::MCLUSTER_SCALE_ACROSS_MAIN;
            if (s->getBool("allow_scale_across_jobs", false)) flags |= QvMCluster::MCLUSTER_SCALE_ACROSS_ALLOWED;
            m->setFlags(flags);
            readMulticluster(*m, *s, diag);
            // Position i fits both lists because the loop above pushed one object per stanza in
            // the same order.
            static_cast<QvCluster*>(pass->objects[STANZA_CLUSTER][i].object)->setMCluster(m);
            pass->mclusters.push_back(m);
        }
    }
    // Done after the local cluster is settled, whichever of the three ways it was found. All named
    // regions go to it.
    for (const Item& r : pass->objects[STANZA_REGION]) pass->cluster->addRegion(static_cast<QvRegion*>(r.object));
    pass->cluster->set_roles(readRoles(t));
    {
        std::vector<string> enforced = t.getList("ENFORCE_RESOURCE_USAGE");
        QvCluster& c = *pass->cluster;
        c.enforceResources(enforced.empty() ? 0 : 1);
        for (const string& r : enforced) c.enforceResource(r, 1);
        c.memoryMeasureTotal(t.getBool("ENFORCE_TOTAL_REAL_MEMORY", false) ? 1 : 0);
        const string policy = t.getString("ENFORCEMENT_POLICY");
        // The names are compared without regard to case. A missing or unknown policy gives
        // WLMSHARES.
        c.enforcePolicy(strcasecmp(policy.data(), "WLMSOFT") == 0   ? QvCluster::WLMSOFT
                        : strcasecmp(policy.data(), "WLMHARD") == 0 ? QvCluster::WLMHARD
                                                                    : QvCluster::WLMSHARES);
        c.absoluteMemoryLimit(t.getBool("ABSOLUTE_MEMORY_LIMIT", false) ? 1 : 0);
        c.deactivateEnforcement(t.getBool("DEACTIVATE_ENFORCEMENT", false) ? 1 : 0);
        c.processTracking(t.getBool("PROCESS_TRACKING", false) ? 1 : 0);
        c.fsMonitor(FsMonitorSettings::read(t, diag));
        // Follows from the settings stored on the line before: logs are saved exactly when a
        // savelogs directory is set.
        c.saveLogs(c.fsMonitor().savelogs_dir.empty() ? 0 : 1);
        // This comparison is exact, unlike the policy above: only AfInet6 in this spelling selects
        // IPv6, and other values give AfInet.
        c.internalDaemonSocketFamily(t.getString("INTERNAL_DAEMON_SOCKET_FAMILY") == "AfInet6" ? AfInet6 : AfInet);
    }

    // Machines last: they join the groups made above.
    for (const ConfigStanza* s : t.stanzas(STANZA_MACHINE)) {
        // Named machines come from QvMachine rather than from new. A label it gives no machine for
        // is left out of the pass.
        QvMachine* m = QvMachine::get_machine(s->label());
        if (!m) continue;
        applyMachine(*m, *s, *pass, diag, true);
        pass->objects[STANZA_MACHINE].push_back({s->label(), held(static_cast<QvConfig*>(m))});
    }
    if (const ConfigStanza* d = t.defaultStanza(STANZA_MACHINE)) {
        // Made with new so that it stays out of the machine table and no lookup by machine name
        // meets it.
        QvMachine* m = new QvMachine("default");
        held(static_cast<QvConfig*>(m));
        applyMachine(*m, *d, *pass, diag, false);
        pass->defaults[STANZA_MACHINE] = m;
    }
    // Indexes all types now that the lists are complete, machine groups a second time. index()
    // returns at once for machines.
    for (int type = 0; type < STANZA_TYPE_COUNT; ++type) pass->index(static_cast<StanzaType>(type));
    return pass;
}

void setTables(ConfigParser& parser) {
    // The parser gets pointers to the process's tables. A null stanza table tells it to keep every
    // key of that type.
    parser.setKeywords(&QvConfigReadKeywords::globals());
    for (int t = 0; t < STANZA_TYPE_COUNT; ++t)
        parser.setStanzaKeywords(static_cast<StanzaType>(t), QvConfigReadKeywords::stanza(static_cast<StanzaType>(t)));
}

// Reads the files of the master configuration record; null when they cannot be read.
// With every_key the process's keyword tables are not applied: the
// configurator knows none of the daemons' keywords, and the segment must
// carry them all for each reader to check with its own.
// A record already read (given) is taken as it is.
std::shared_ptr<ConfigTree> parse(MasterConfigData& master, ConfigDiagnostics& diag, QvConfigStats* stats,
                                  bool every_key = false, bool given = false) {
    if (!given && master.read(diag) < 0) return nullptr;
    auto tree = std::make_shared<ConfigTree>();
    // The macros must exist before readFiles(), which expands the values that name them.
    defineHostMacros(*tree, master);
    ConfigParser parser(*tree);
    if (!every_key) setTables(parser);
    int rc = parser.readFiles(master);
    // Copied before the result is tested, so that a failed reading also leaves its messages with
    // the caller.
    for (const auto& i : parser.diagnostics().items()) diag.append(i);
    if (rc != 0) return nullptr;
    // Records the files this reading used, so that a later check can compare them with the disk.
    // The old lists are emptied first because the caller's object may have served before.
    if (stats) {
        stats->_kind = QvConfigStats::FILE_STATS;
        stats->_paths.clear();
        stats->_sizes.clear();
        stats->_mtimes.clear();
        stats->_inodes.clear();
        stats->setMasterFile(master.master_config_file);
        for (const string& f : parser.filesRead()) stats->addFile(f);
    }
    return tree;
}

std::shared_ptr<const ConfigTree> snapshot() {
    // Stands in before the first good reading and after reset(). Callers need no null test, and
    // the getters simply give their defaults.
    static const std::shared_ptr<const ConfigTree> empty = std::make_shared<ConfigTree>();
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.current ? s.current->tree : empty;
}

int readHook(QvConfig& cfg) { return QvConfigReader::read(cfg); }

// Returns a copy made under the lock, because a reread may release the cluster as soon as the lock
// is free.
CentralRoles currentRoles() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.current && s.current->cluster ? s.current->cluster->roles() : CentralRoles();
}

// Every process that reads a configuration takes its central roles and its
// spool directory from it.
const bool roles_installed = [] {
    // This runs during static initialisation; the constant exists only to make it run. Functions
    // are stored rather than values, so each call sees the configuration that is current then.
    QvNetProcess::centralRolesSource = currentRoles;
    QvNetProcess::spoolDirectorySource = [] { return QvConfigReader::getString("SPOOL"); };
    QvNetProcess::machineFactorSource = [] {
        QvMachine* m = QvMachine::find_machine(HostResolver::localName().data());
        // A machine the configuration does not know counts with factor 1.
        if (m == nullptr) return 1.0f;
        const float f = static_cast<float>(m->machine_speed());
        // find_machine() returned a reference, which is given back after the speed has been read
        // from the object.
        m->rel_ref(nullptr);
        return f;
    };
    return true;
}();

// The queries' ending integer names the configuration's administrators.
const bool administrators_installed = [] {
    UserCommand::administratorsSource = [] { return QvConfigReader::getList("QUARV_ADMIN"); };
    return true;
}();
int reInitHook(QvConfig& obj) { return QvConfigReader::reInit(obj); }

}  // namespace

// Starts from the readers already installed and replaces three of them, so other hooks in the
// structure survive. A refresh is a full read.
void QvConfigReader::install() {
    QvConfigReaders r = QvConfig::readers();
    r.read = readHook;
    r.refresh = readHook;
    r.reInit = reInitHook;
    QvConfig::installReaders(r);
}

namespace {

// Stores the messages of a failed attempt and leaves the current pass alone. Whether there was one
// is noted under the lock, and the log line is written after it is free.
void failed(ConfigDiagnostics& diag) {
    State& s = state();
    bool had;
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.diagnostics = diag.items();
        had = s.current != nullptr;
    }
    dprintfx(D_ALWAYS, had ? "The configuration could not be read again; the configuration read before stays in use.\n"
                           : "The configuration could not be read.\n");
}

// Builds the objects of a finished tree and makes them the current pass.
int installTree(QvConfig& cfg, std::shared_ptr<ConfigTree> tree, const MasterConfigData& master,
                ConfigDiagnostics& diag, const char* from) {
    State& s = state();
    // Built before the lock is taken, so readers of the current configuration wait only for the
    // swap.
    std::unique_ptr<Pass> pass = build(tree, master, diag);
    int n = ++QvConfig::global_config_count;
    // Stamped before the pass is published, so no thread can find an object that still lacks its
    // number.
    pass->setCount(n);
    cfg.setConfigCount(n);
    std::unique_ptr<Pass> old;
    {
        std::lock_guard<std::mutex> g(s.lock);
        old = std::move(s.current);
        s.current = std::move(pass);
        s.diagnostics = diag.items();
        // These globals hold borrowed pointers into the pass. They change in the same locked
        // section, before the old pass is released, and so do not keep pointing at its objects.
        QvConfig::this_cluster = s.current->cluster;
        Vector<QvMCluster*>& v = QvConfig::multiclusterVector();
        v.clear();
        for (QvMCluster* m : s.current->mclusters) v.insert(m);
    }
    // Released after the lock is free, so whatever runs when the last references go does not run
    // under it.
    if (old) old->release();
    // Not D_ALWAYS: a command prints D_ALWAYS on its standard output.
    dprintfx(D_FULLDEBUG, "The configuration was read from the %s.\n", from);
    return 1;
}

}  // namespace

std::shared_ptr<ConfigTree> QvConfigReader::parseFiles(MasterConfigData& master, ConfigDiagnostics& diag,
                                                       QvConfigStats* stats) {
    // A record that already names its master file is used as it stands; otherwise it is read
    // first. Every keyword is kept, known to this process or not.
    return parse(master, diag, stats, true, !master.master_config_file.empty());
}

int QvConfigReader::readTree(QvConfig& cfg, std::shared_ptr<ConfigTree> tree, const MasterConfigData& master,
                             const char* from) {
    ConfigDiagnostics diag;
    // A null tree counts as a failed reading, so the stored diagnostics are replaced by an empty
    // list.
    if (!tree) {
        failed(diag);
        return 0;
    }
    // The tree holds the values as written: expand them for this host.
    defineHostMacros(*tree, master);
    ConfigParser parser(*tree);
    setTables(parser);
    // finish() does the work that reading files would have done along the way, so the host macros
    // and the keyword tables have to be set before it.
    parser.finish();
    for (const auto& i : parser.diagnostics().items()) diag.append(i);
    return installTree(cfg, tree, master, diag, from ? from : "configuration given");
}

int QvConfigReader::read(QvConfig& cfg) { return QvConfigSource::read(cfg); }

int QvConfigReader::readFiles(QvConfig& cfg) {
    ConfigDiagnostics diag;
    MasterConfigData master;
    std::shared_ptr<ConfigTree> tree = parse(master, diag, nullptr);
    if (!tree) {
        failed(diag);
        return 0;
    }
    // parse() expanded it for this host already.
    return installTree(cfg, tree, master, diag, "files");
}

// The caller owns the result and gives it back through releaseShm(). Null means the segment could
// not be attached.
QvShmConfig* QvConfigReader::getShm(const MasterConfigData& master) {
    auto* shm = new QvShmConfig(QvConfig::chooseShmKey(master), QvShmConfig::SHM_READ);
    if (shm->attachShm() != 0) {
        delete shm;
        return nullptr;
    }
    return shm;
}

// The failures tested here return 0 without calling failed(), so the current pass and its
// diagnostics stay as they were and the caller can try another source.
int QvConfigReader::readFromShm(QvConfig& cfg, QvShmConfig& shm, const MasterConfigData& master) {
    char from[64];
    std::snprintf(from, sizeof from, "shared memory segment 0x%08x", static_cast<unsigned>(shm.key()));
    QvShmImage image;
    {
        // A reader that may take the lock (root) takes it for the copy only;
        // one that may not copies under the write sequence.
        const bool locked = !shm.isLocked() && shm.lock(QvShmConfig::ReadWaitMs) == 0;
        const int rc = shm.copyOut(image);
        // Only a lock taken a few lines above is dropped; one the caller already held stays with
        // the caller.
        if (locked) shm.unlock();
        if (rc != 0 || !image.complete()) {
            // Also while a write is open: the caller goes to the configuration's source.
            dprintfx(D_FULLDEBUG,
                     "The configuration cannot be read from the %s: it holds no complete configuration.\n", from);
            return 0;
        }
    }
    SimpleVector<datum> buffers(QvConfigBuffers::ShmBufferCount, 0);
    buffers.resize(QvConfigBuffers::ShmBufferCount);
    bool all = true;
    // Each buffer is found by its type tag, not by its position in the segment. One missing buffer
    // is enough to give up.
    for (int i = 0; i < QvConfigBuffers::ShmBufferCount; ++i)
        if (image.findBuffer(QvConfigBuffers::shmType(i), buffers[i]) != 1) all = false;
    std::shared_ptr<ConfigTree> tree;
    string err;
    if (all) tree = QvConfigBuffers::decodeShmBuffers(buffers, err);
    // Freed before the results are tested, so both early returns below leave no buffer behind.
    // Entries for buffers that were not found are freed as well and must therefore be null.
    for (int i = 0; i < buffers.size(); ++i) std::free(buffers[i].dptr);
    buffers.clear();
    if (!all) {
        dprintfx(D_ALWAYS, "The configuration cannot be read from the %s: a buffer is missing.\n", from);
        return 0;
    }
    if (!tree) {
        dprintfx(D_ALWAYS, "The configuration cannot be read from the %s: %s\n", from, err.c_str());
        return 0;
    }
    return readTree(cfg, tree, master, from);
}

// Accepts null. The segment is detached first, then a lock still held is dropped, and the object
// goes last.
void QvConfigReader::releaseShm(QvShmConfig* shm) {
    if (!shm) return;
    shm->detachShm();
    if (shm->isLocked()) shm->unlock();
    delete shm;
}

// True needs each test to pass, with the cheap ones first; a failure of any kind counts as out of
// date.
bool QvConfigReader::isConfigUptoDate(QvShmConfig& shm) {
    if (!shm.isAttached() || !shm.verifyShm()) return false;
    ipc_perm perm{};
    // The mask removes flag bits above the permissions, and the rest must be exactly 0744: a
    // segment with mode 0644 is turned down even when its content is current.
    if (shm.getShmPerm(perm) != 0 || (perm.mode & 0777) != 0744) return false;
    QvShmImage image;
    const bool locked = !shm.isLocked() && shm.lock(QvShmConfig::ReadWaitMs) == 0;
    const int rc = shm.copyOut(image);
    if (locked) shm.unlock();
    if (rc != 0 || !image.complete()) return false;
    QvConfigStats stats;
    if (image.sourceData(stats) != 1) return false;
    // Compares the source files recorded in the segment with what is there now.
    return stats.isUpToDate();
}

int QvConfigReader::reInit(QvConfig& obj) {
    // Only machines can be set up again this way; for other objects the result is 0 and nothing
    // changes.
    QvMachine* m = dynamic_cast<QvMachine*>(&obj);
    if (!m) return 0;
    State& s = state();
    // Held throughout, because applyMachine() looks up groups in the current pass. The mutex is
    // not recursive, so nothing called from here may use the getters of this class.
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.current) return 0;
    const ConfigTree& t = *s.current->tree;
    const ConfigStanza* st = t.stanza(STANZA_MACHINE, m->name());
    // A machine without a stanza of its own takes the values of the default one, but it is still
    // treated as a member and can join a group.
    if (!st) st = t.defaultStanza(STANZA_MACHINE);
    if (!st) return 0;
    ConfigDiagnostics diag;
    applyMachine(*m, *st, *s.current, diag, true);
    m->setConfigCount(QvConfig::global_config_count.load());
    return 1;
}

void QvConfigReader::reset() {
    std::unique_ptr<Pass> old;
    {
        State& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        // As in installTree(), the pass is moved out under the lock together with the global
        // pointers and released after it.
        old = std::move(s.current);
        s.diagnostics.clear();
        QvConfig::this_cluster = nullptr;
        QvConfig::multiclusterVector().clear();
    }
    if (old) old->release();
}

MasterConfigData QvConfigReader::masterConfig() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.current ? s.current->master : MasterConfigData();
}

// Messages of the latest attempt, including one that failed and left an older configuration in
// use.
std::vector<ConfigDiagnostics::Item> QvConfigReader::diagnostics() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.diagnostics;
}

std::shared_ptr<const ConfigTree> QvConfigReader::tree() { return snapshot(); }

// Each of these getters takes its own snapshot, so two calls with a reread between them can answer
// from different configurations. Code that needs values that belong together should keep one
// tree() and ask that.
string QvConfigReader::getString(const char* name, const char* dflt) { return snapshot()->getString(name, dflt); }
int QvConfigReader::getInt(const char* name, int dflt) { return snapshot()->getInt(name, dflt); }
long long QvConfigReader::getLong(const char* name, long long dflt) { return snapshot()->getLong(name, dflt); }
double QvConfigReader::getDouble(const char* name, double dflt) { return snapshot()->getDouble(name, dflt); }
bool QvConfigReader::getBool(const char* name, bool dflt) { return snapshot()->getBool(name, dflt); }
std::vector<string> QvConfigReader::getList(const char* name) { return snapshot()->getList(name); }

QvConfig* QvConfigReader::find_stanza(StanzaType t, const char* name) {
    if (t < 0 || t >= STANZA_TYPE_COUNT) return nullptr;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.current) return nullptr;
    QvConfig* o = s.current->find(t, name);
    // Taken while the lock is still held; a moment later a reread could release the object. The
    // caller gives the reference back with rel_ref().
    if (o) o->get_ref(__PRETTY_FUNCTION__);
    return o;
}

// Falls back to the type's default object, again with a reference for the caller. find_stanza()
// has freed the lock by the time it is taken here, which is necessary because it is not recursive.
// A reread in between means the default comes from the newer pass.
QvConfig* QvConfigReader::get_stanza(StanzaType t, const char* name) {
    if (QvConfig* o = find_stanza(t, name)) return o;
    if (t < 0 || t >= STANZA_TYPE_COUNT) return nullptr;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    QvConfig* d = s.current ? s.current->defaults[t] : nullptr;
    if (d) d->get_ref(__PRETTY_FUNCTION__);
    return d;
}

// Returns copies in the order of the pass. The default stanza is not listed.
std::vector<string> QvConfigReader::stanzaNames(StanzaType t) {
    std::vector<string> names;
    if (t < 0 || t >= STANZA_TYPE_COUNT) return names;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.current)
        for (const Item& i : s.current->objects[t]) names.push_back(i.label);
    return names;
}

std::shared_ptr<const ConfigStanza> QvConfigReader::stanzaValues(StanzaType t, const char* name) {
    std::shared_ptr<const ConfigTree> tree = snapshot();
    const ConfigStanza* st = tree->stanza(t, name);
    if (!st) st = tree->defaultStanza(t);
    if (!st) return nullptr;
    // The aliasing constructor makes a pointer to the stanza that shares ownership of the whole
    // tree, so the values stay valid after a reread for as long as the caller keeps it.
    return std::shared_ptr<const ConfigStanza>(tree, st);
}


namespace {
std::atomic<bool> g_adapter_reconfig{false};
// Separate from the state lock, so type states can be set and read without waiting for a
// configuration swap. They also survive a reread and reset().
std::mutex g_type_state_lock;
std::map<int, int> g_type_state;
}  // namespace

void QvConfigReader::adapterReconfig(bool on) { g_adapter_reconfig = on; }
bool QvConfigReader::adapterReconfig() { return g_adapter_reconfig.load(); }

void QvConfigReader::setTypeState(QV_Type t, int state) {
    std::lock_guard<std::mutex> g(g_type_state_lock);
    g_type_state[static_cast<int>(t)] = state;
}

int QvConfigReader::typeState(QV_Type t) {
    std::lock_guard<std::mutex> g(g_type_state_lock);
    auto i = g_type_state.find(static_cast<int>(t));
    // A type whose state was never set reads as 0, the same as one set to 0.
    return i == g_type_state.end() ? 0 : i->second;
}
