#pragma once
// The cluster stanza: the local cluster's settings, its regions and, when a
// multicluster is configured, the local cluster's multicluster description.
#include <atomic>
#include <string>
#include <vector>

#include "config/FsMonitorSettings.h"
#include "config/QvConfig.h"
#include "config/QvMachine.h"
#include "fwork/CentralRoles.h"
#include "fwork/SocketFamily.h"
#include "sdo/ContextRef.h"
#include "util/Vector.h"

class QvMCluster;
class QvStream;
struct datum;
class QvRegion;

// The cluster's energy capping figures as the cluster query sends them, in
// this order: the capping queue's AC energy and accumulated AC energy, two
// zeros, the AC energy and accumulated AC energy of the nodes outside the
// computation, the capping limit (kWh), the queue's first update time and
// its reset time.
struct QvEngCappingStats {
    double ac_energy = 0.0;
    double ac_energy_accu = 0.0;
    double reserved1 = 0.0;
    double reserved2 = 0.0;
    double non_comp_ac_energy = 0.0;
    double non_comp_ac_energy_accu = 0.0;
    double capping_kwh = 0.0;
    int first_update_time = 0;
    int reset_time = 0;
};

// The machine record bits the counts read (the resource manager's record
// sets them; their values are those of its status_flags).
namespace MachineStatusBits {
constexpr uint32_t SCHEDD_UP = 0x2;
constexpr uint32_t STARTD_UP = 0x4;
constexpr uint32_t ACTIVE = 0x200;
}  // namespace MachineStatusBits

// How one machine counts in the cluster's and its group's figures. Read
// under the machine's lock by classifyMachine.
struct MachineCountView {
    bool current = false;
    bool reported = false;  // ACTIVE: its daemons have reported
    bool startd = false;    // a startd runs there
    bool schedd = false;    // a schedd runs there
    bool startd_down = false;
    bool startd_suspended = false;
    string startd_state;
    bool schedd_down = false;
    int schedd_state = 0;  // the ScheddState as the record holds it
    bool schedd_drained = false;
    bool schedd_draining = false;
    bool standby = false;  // power state 2 or 4
    int running_tasks = 0;
    QvMachine::ScheddCounts steps;
    // Reported, with a startd "Down" or suspended, or a schedd down, drained
    // or draining.
    bool unavailable() const;
};
// Takes the machine's read lock itself.
MachineCountView classifyMachine(QvMachine* m);

// What the listings show of an unavailable machine.
struct QvUnavailableMachine {
    string name;
    int schedd_state = 0;  // a ScheddState: scheddDown when the schedd is down
    string startd_state;   // "Down" when the startd is down
    int running_tasks = 0;
    int schedd_runs_here = 0;
    int startd_runs_here = 0;
};

// The cluster's figures: 4100-4105, the absent and unavailable lists
// (4107, 4108) and the standby count (4111).
struct QvClusterCounts {
    int startd_total = 0;
    int startd_available = 0;
    int schedd_total = 0;
    int schedd_available = 0;
    int job_steps_in_queue = 0;
    int tasks_running = 0;
    std::vector<string> absent;
    std::vector<string> unavailable;
    int startd_standby_total = 0;
    // The unavailable machines with their states, in the order of
    // `unavailable`. A sender that sent no states gives names alone.
    std::vector<QvUnavailableMachine> unavailable_machines;
    // Every machine of the configuration, reported or not, in table order.
    std::vector<string> machines;
};

class QvCluster : public QvConfig {
public:
    QvCluster() = default;
    explicit QvCluster(const char* name) : QvConfig(name) {}
    ~QvCluster() override;

    QV_Type sub_type() const override { return QV_ClusterType; }
    const char* type_name() const override { return "QvCluster"; }
    // The resource manager's machine and the figures of
    // consolidate_machine_info; they travel only in the cluster query's
    // answer (route word 0xC8000012), and a decoder always takes them.
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    static constexpr RouteFlag_t CountsRoute = 0xC8000012u;

    // The multicluster description with a reference for the caller, or null
    // when multicluster is not configured.
    QvMCluster* getMCluster(const char* label = nullptr);
    // Replaces the description (a reference is held; null: not configured).
    void setMCluster(QvMCluster* m);
    bool scaleAcrossEnabled() const { return _scale_across; }
    void scaleAcrossEnabled(bool on) { _scale_across = on; }

    // The main cluster of a scale-across setup; a member (not the main)
    // scale-across cluster. Both 0 without a multicluster or with
    // scale-across off.
    int isScaleAcrossMain();
    int isScaleAcrossLocal();
    void requestRemoteCMContact(QvMCluster* target);

    // The region of that name with a reference for the caller, or null.
    QvRegion* getRegion(const string& name);
    // The same in the local cluster (QvConfig::this_cluster); null for an
    // empty name or without a local cluster.
    static QvRegion* localRegion(const string& name);
    // Adds a region (a reference is held).
    void addRegion(QvRegion* r);
    int regionCount();
    // Every region in list order, each with a reference for the caller.
    void getRegions(Vector<QvRegion*>& out, const char* label = nullptr);
    // The address family of the daemons' own traffic, which selects the
    // adapter address that stands for a node.
    SocketFamily internalDaemonSocketFamily() const { return _internal_daemon_family; }
    void internalDaemonSocketFamily(SocketFamily f) { _internal_daemon_family = f; }
    // True when the host is a region manager (primary or alternate) of
    // some region of the cluster.
    bool isRegionManagerHost(const string& host);

    // The central roles and the daemons' ports and programs the reading set
    // from the global keywords (the defaults until then). The lists hold the
    // primary first; "" is returned for a primary when there is none.
    const CentralRoles& roles() const { return _roles; }
    void set_roles(const CentralRoles& r) { _roles = r; }
    const std::vector<string>& get_cm_list() const { return _roles.cm_list; }
    const std::vector<string>& get_resd_list() const { return _roles.resd_list; }
    string get_primary_cm() const { return _roles.primaryCm(); }
    string get_primary_resd() const { return _roles.primaryResd(); }
    int get_cm_stream_port() const { return _roles.cm_stream_port; }
    int get_collector_stream_port() const { return _roles.collector_stream_port; }
    int get_resd_stream_port() const { return _roles.resd_stream_port; }
    int get_regmgr_stream_port() const { return _roles.regmgr_stream_port; }
    int get_schedd_stream_port() const { return _roles.schedd_stream_port; }
    int get_schedd_status_port() const { return _roles.schedd_status_port; }
    int get_startd_stream_port() const { return _roles.startd_stream_port; }
    int get_startd_dgram_port() const { return _roles.startd_dgram_port; }
    int get_master_stream_port() const { return _roles.master_stream_port; }
    int get_master_dgram_port() const { return _roles.master_dgram_port; }
    int get_master_config_port() const { return _roles.master_config_port; }
    const CentralRoles::Program& get_program(CentralRoles::Daemon d) const { return _roles.program(d); }

    // Energy awareness of the cluster: the setting and the coefficient
    // records (opaque rows as the configuration database holds them) the
    // resource manager took from the database.
    int get_energy_aware_enabled();
    void set_energy_aware_enabled(int on);
    // Copies the records' bytes; the caller keeps its vector.
    void set_energy_coeffs(Vector<datum>& records);
    int energy_coeff_count();
    // A copy of the records' bytes, in order.
    std::vector<std::string> energy_coeff_records();
    // Wire form (command 246 and the cluster query): int energy-aware
    // setting, int record count, then each record as XDR counted bytes.
    // Decoding replaces both. 1 when routed, 0 on failure.
    int route_energy_coeffs(QvStream& s);
    // The resource manager's machine as the cluster query reports it.
    void set_resource_manager(const string& name);
    string get_resource_manager();
    int resource_manager_changed();
    // Counts every current machine of the machine table (one machine lock
    // at a time, no lock across the walk) and stores the figures.
    void consolidate_machine_info();
    QvClusterCounts machineCounts();
    // The unavailable machines as the query interface hands them out: made
    // there on the first read, released with the cluster.
    Context* unavailableMachineList() const { return _unavailable_list.get(); }
    void unavailableMachineList(Context* list) { _unavailable_list.reset(list); }
    // The capping statistics: stored whole, written in QvEngCappingStats'
    // order (seven XDR doubles, two ints). 1 when written, 0 on failure.
    void set_capping_stats(const QvEngCappingStats& s);
    QvEngCappingStats get_capping_stats();
    int encode_capping_stats(QvStream& s);
    // Whether the machines carry topology indexes (the last machine walked
    // decides).
    int supportTopologyScheduling();
    void setTopologyScheduling(int on);

    // Consumable resource enforcement: the cluster's switch, one switch per
    // resource ("ConsumableCpus", "ConsumableMemory",
    // "ConsumableVirtualMemory", "ConsumableLargePageMemory"; other names
    // are never enforced), and the memory measure (nonzero: a machine's
    // total real memory, large pages included; zero: its real memory).
    int enforceResources() const { return _enforce_resources; }
    void enforceResources(int on) { _enforce_resources = on; }
    int enforcesResource(const string& name) const;
    void enforceResource(const string& name, int on);
    int memoryMeasureTotal() const { return _memory_measure_total; }
    void memoryMeasureTotal(int on) { _memory_measure_total = on; }
    // How WLM classes bound CPU and memory (ENFORCEMENT_POLICY), whether the
    // memory bound is an absolute limit (ABSOLUTE_MEMORY_LIMIT), and whether
    // the startd switches WLM off at start (DEACTIVATE_ENFORCEMENT).
    enum EnforcePolicy : int { WLMSHARES = 0, WLMSOFT = 1, WLMHARD = 2 };
    int enforcePolicy() const { return _enforce_policy; }
    void enforcePolicy(int p) { _enforce_policy = p; }
    int absoluteMemoryLimit() const { return _absolute_memory_limit; }
    void absoluteMemoryLimit(int on) { _absolute_memory_limit = on; }
    int deactivateEnforcement() const { return _deactivate_enforcement; }
    void deactivateEnforcement(int on) { _deactivate_enforcement = on; }
    // The process-tracking switch (PROCESS_TRACKING): nonzero when the
    // startds keep every step in a freezer control group.
    int processTracking() const { return _process_tracking; }
    void processTracking(int on) { _process_tracking = on; }
    // Whether the cluster preempts steps of its own central manager on
    // request of the programming interface (off until configured).
    int preemptionSupport() const { return _preemption_support; }
    void preemptionSupport(int on) { _preemption_support = on; }

    // The file system monitor's settings of this pass (FsMonitorSettings),
    // and the saved-log switch: 1 while logs are saved into the saved-log
    // directory (set by the reading when SAVELOGS names one; the master's
    // saved-log switch changes it later, from any thread).
    const FsMonitorSettings& fsMonitor() const { return _fs_monitor; }
    void fsMonitor(const FsMonitorSettings& s) { _fs_monitor = s; }
    int saveLogs() const { return _save_logs.load(); }
    void saveLogs(int on) { _save_logs.store(on ? 1 : 0); }

    static constexpr int EnforcedResourceCount = 4;
    static const char* const enforcedResourceNames[EnforcedResourceCount];

private:
    int _enforce_resources = 0;
    int _enforce[EnforcedResourceCount] = {0, 0, 0, 0};
    int _memory_measure_total = 0;
    int _enforce_policy = WLMSHARES;
    int _absolute_memory_limit = 0;
    int _deactivate_enforcement = 0;
    int _process_tracking = 0;
    int _preemption_support = 0;
    CentralRoles _roles;
    Semaphore _energy_lock{1, 0};
    int _energy_aware_enabled = 0;
    std::vector<std::string> _energy_coeffs;
    std::atomic<int> _topology_scheduling{0};
    Semaphore _lock{1, 0};
    QvMCluster* _mcluster = nullptr;
    bool _scale_across = false;
    Vector<QvRegion*> _regions{0, 5};
    SocketFamily _internal_daemon_family = AfInet;
    FsMonitorSettings _fs_monitor;
    std::atomic<int> _save_logs{1};
    string _resource_manager;
    int _resource_manager_changed = 0;
    QvEngCappingStats _capping_stats;
    int _c_startd_total = 0;
    int _c_startd_available = 0;
    int _c_schedd_total = 0;
    int _c_schedd_available = 0;
    int _c_job_steps_in_queue = 0;
    int _c_tasks_running = 0;
    Vector<string> _c_absent{0, 5};
    Vector<string> _c_unavailable{0, 5};
    int _c_startd_standby_total = 0;
    // Beside _c_unavailable: each machine's startd state, and four ints per
    // machine (schedd state, running tasks, schedd and startd runs here).
    Vector<string> _c_unavailable_startd_states{0, 5};
    Vector<int> _c_unavailable_figures{0, 5};
    Vector<string> _c_machines{0, 5};
    ContextRef<Context> _unavailable_list;
    bool countsTravel(const QvStream& s) const;
};
