/*
 * Holds the tables that tell the configuration parser which global keywords and stanza keys it
 * knows and what type each value has. One Tables object is built on first use and every function
 * below works on it. The global table starts from a fixed list, and the constructor then adds the
 * keywords generated per daemon program. Four stanza types get a table here; the other types have
 * none, which means their keys are not checked. Daemons extend the tables with add() and
 * addStanzaKeys() before the reader hands the tables to a parser.
 */
#include "config/QvConfigReadKeywords.h"

#include <memory>
#include <string>

#include "fwork/CentralRoles.h"

namespace {

// The difference between a null pointer and an empty table in stanzas matters: null keeps every
// key of the type, while an empty table would know none of them.
struct Tables {
    // A keyword that some code reads must stand here, be generated in the constructor or be added
    // by the daemon. Otherwise the reading drops it, and the getter quietly returns its default
    // although the file sets a value.
    KeywordTable globals{
        {"ADMIN_FILE", CV_LIST},
        // Every daemon: connections not yet authenticated
        {"CONNECTION_HANDSHAKE_TIMEOUT", CV_INT},
        {"MAX_UNAUTHENTICATED_CONNECTIONS", CV_INT},
        {"MAX_UNAUTHENTICATED_PER_ADDRESS", CV_INT},
        // Every daemon: the workers of the machines' local queues
        {"LOCAL_QUEUE_THREADS", CV_INT},
        // Master
        {"MASTER", CV_STRING},
        {"MASTER_LOG", CV_STRING},
        {"QUARV_ADMIN", CV_LIST},
        {"BIN", CV_STRING},
        // The user proxy's debug flags
        {"USERPROXY_DEBUG", CV_STRING},
        {"RESTARTS_PER_HOUR", CV_INT},
        {"JOB_LIMIT_POLICY", CV_INT},
        {"JOB_ACCT_Q_POLICY", CV_INT},
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", CV_INT},
        {"CENTRAL_MANAGER_TIMEOUT", CV_INT},
        {"RESOURCE_MANAGER_HEARTBEAT_INTERVAL", CV_INT},
        {"RESOURCE_MANAGER_TIMEOUT", CV_INT},
        {"API_QUERY_TIMEOUT", CV_INT},
        {"FAILOVER_HEARTBEAT_INTERVAL", CV_INT},
        {"FAILOVER_HEARTBEAT_RETRIES", CV_INT},
        {"START_DAEMONS", CV_BOOL},
        {"COMM", CV_STRING},
        {"POLLING_FREQUENCY", CV_INT},
        {"POLLS_PER_UPDATE", CV_INT},
        // Startd
        {"RELEASEDIR", CV_STRING},
        {"ACTION_ON_SWITCH_TABLE_ERROR", CV_STRING},
        {"DRAIN_ON_SWITCH_TABLE_ERROR", CV_BOOL},
        {"RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", CV_BOOL},
        // Schedd and commands
        {"CLUSTER_METRIC", CV_STRING},
        {"SEC_ADMIN_GROUP", CV_STRING},
        {"SEC_SERVICES_GROUP", CV_STRING},
        {"QV_RSH_COMMAND", CV_STRING},
        {"GLOBAL_HISTORY", CV_STRING},
        // The central roles and where the daemons listen (CentralRoles)
        {"CENTRAL_MANAGER_LIST", CV_LIST},
        {"CENTRAL_MANAGER_HOST", CV_STRING},
        {"CENTRAL_MANAGER_STREAM_PORT", CV_INT},
        {"COLLECTOR_STREAM_PORT", CV_INT},
        {"RESOURCE_MGR_LIST", CV_LIST},
        {"RESOURCE_MGR_HOST", CV_STRING},
        {"RESOURCE_MGR_STREAM_PORT", CV_INT},
        {"REGION_MGR_STREAM_PORT", CV_INT},
        // The family of the daemons' own traffic: AfInet (default) or AfInet6.
        {"INTERNAL_DAEMON_SOCKET_FAMILY", CV_STRING},
        {"MASTER_STREAM_PORT", CV_INT},
        {"MASTER_DGRAM_PORT", CV_INT},
        {"MASTER_CONFIG_PORT", CV_INT},
        {"SCHEDD_STREAM_PORT", CV_INT},
        {"SCHEDD_STATUS_PORT", CV_INT},
        {"STARTD_STREAM_PORT", CV_INT},
        {"STARTD_DGRAM_PORT", CV_INT},
        {"ENFORCE_RESOURCE_USAGE", CV_LIST},
        {"ENFORCE_TOTAL_REAL_MEMORY", CV_BOOL},
        {"ENFORCEMENT_POLICY", CV_STRING},
        {"ABSOLUTE_MEMORY_LIMIT", CV_BOOL},
        {"DEACTIVATE_ENFORCEMENT", CV_BOOL},
        // The startd keeps every step in a freezer control group.
        {"PROCESS_TRACKING", CV_BOOL},
        // The master's file system monitor (FsMonitorSettings): amounts with
        // unit suffixes, read by the monitor's own parsing.
        {"FS_INTERVAL", CV_STRING},
        {"FS_NOTIFY", CV_STRING},
        {"FS_SUSPEND", CV_STRING},
        {"FS_TERMINATE", CV_STRING},
        {"INODE_NOTIFY", CV_STRING},
        {"INODE_SUSPEND", CV_STRING},
        {"INODE_TERMINATE", CV_STRING},
        {"LOG", CV_STRING},
        {"SAVELOGS", CV_STRING},
        {"SPOOL", CV_STRING},
        {"EXECUTE_DIR", CV_STRING},
        {"HISTORY", CV_STRING},
        {"RESERVATION_HISTORY", CV_STRING},
        {"ACCT", CV_STRING},
    };
    // What the reading puts into the model's machines, regions and clusters.
    std::unique_ptr<KeywordTable> stanzas[STANZA_TYPE_COUNT];

    // The globals initialiser has already run when this body starts, so the generated keywords are
    // added to the finished fixed list.
    Tables() {
        // Each program, its log and its core dump directory.
        for (int d = 0; d < CentralRoles::DaemonCount; ++d) {
            // For a program keyword K the loop adds K, K_LOG and K_COREDUMP_DIR. readRoles() in
            // the reader builds the same three names, so the suffixes have to change in both
            // places together.
            const std::string k = CentralRoles::keyword(static_cast<CentralRoles::Daemon>(d));
            for (const char* suffix : {"", "_LOG", "_COREDUMP_DIR"}) globals.add((k + suffix).c_str(), CV_STRING);
        }
        // These are the keys applyMachine() and applyResources() read. The KeywordTable is spelled
        // out inside make_unique because a bare braced list cannot be deduced through its
        // forwarding parameters.
        stanzas[STANZA_MACHINE] = std::make_unique<KeywordTable>(KeywordTable{
            {"machine_group", CV_STRING},
            {"machine_speed", CV_DOUBLE},
            {"feature", CV_LIST},
            {"pool_list", CV_INT_LIST},
            {"schedd_runs_here", CV_BOOL},
            {"schedd_public", CV_BOOL},
            {"submit_only", CV_BOOL},
            {"startd_runs_here", CV_BOOL},
            {"master_node_exclusive", CV_BOOL},
            {"super_node", CV_INT},
            {"super_segment", CV_INT},
            {"shuffle_exchange_segment", CV_INT},
            {"sector", CV_INT},
            {"adapters", CV_LIST},
            {"resources", CV_STRING},
            {"enforce_resources", CV_BOOL},
        });
        // The keys buildAdapter() reads. managed_adapters holds labels of other adapter stanzas,
        // which is how an aggregate refers to its members.
        stanzas[STANZA_ADAPTER] = std::make_unique<KeywordTable>(KeywordTable{
            {"interface_name", CV_STRING},
            {"network_type", CV_STRING},
            {"interface_address", CV_STRING},
            {"interface_netmask", CV_STRING},
            {"interface_address_ipv6", CV_STRING},
            {"interface_netmask_ipv6", CV_STRING},
            {"managed_adapters", CV_LIST},
            {"adapter_kind", CV_STRING},
        });
        // The keys applyRegion() reads, for named regions and for the default region alike.
        stanzas[STANZA_REGION] = std::make_unique<KeywordTable>(KeywordTable{
            {"region_mgr_list", CV_LIST},
            {"adapter_heartbeat_interval", CV_INT},
            {"adapter_heartbeat_retries", CV_INT},
        });
        // The first three keys are read by build() itself. The others go through
        // readMulticluster(), which runs when the configuration has more than one named cluster
        // stanza.
        stanzas[STANZA_CLUSTER] = std::make_unique<KeywordTable>(KeywordTable{
            {"local", CV_BOOL},
            {"main_scale_across_cluster", CV_BOOL},
            {"allow_scale_across_jobs", CV_BOOL},
            {"inbound_hosts", CV_STRING},
            {"outbound_hosts", CV_STRING},
            {"multicluster_port", CV_INT},
            {"multicluster_security", CV_STRING},
            {"ssl_cipher_list", CV_STRING},
            {"central_manager_list", CV_LIST},
            {"central_manager_multicluster_port", CV_INT},
            {"include_users", CV_LIST},
            {"exclude_users", CV_LIST},
            {"include_groups", CV_LIST},
            {"exclude_groups", CV_LIST},
            {"include_classes", CV_LIST},
            {"exclude_classes", CV_LIST},
        });
    }
};

// Building on first call lets static initialisers of other source files register keywords in
// whatever order they run. The object is never deleted, so references to its tables stay valid
// until the process ends.
Tables& tables() {
    static Tables* t = new Tables;
    return *t;
}

}  // namespace

KeywordTable& QvConfigReadKeywords::globals() { return tables().globals; }

// Null has two causes that the caller cannot tell apart: a type out of range, and a type without a
// table.
const KeywordTable* QvConfigReadKeywords::stanza(StanzaType t) {
    if (t < 0 || t >= STANZA_TYPE_COUNT) return nullptr;
    return tables().stanzas[t].get();
}

void QvConfigReadKeywords::add(std::initializer_list<KeywordTable::Item> items) { tables().globals.add(items); }

// A type out of range is ignored without a message.
void QvConfigReadKeywords::addStanzaKeys(StanzaType t, std::initializer_list<KeywordTable::Item> items) {
    if (t < 0 || t >= STANZA_TYPE_COUNT) return;
    auto& table = tables().stanzas[t];
    // The first registration turns a type from unchecked to checked. If a daemon adds one key for
    // STANZA_CLASS, the other class keys become unknown from then on, so a daemon has to register
    // all the keys it reads of that type.
    if (!table) table = std::make_unique<KeywordTable>();
    table->add(items);
}
