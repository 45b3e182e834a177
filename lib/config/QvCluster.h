#pragma once
// The cluster stanza: the local cluster's settings, its regions and, when a
// multicluster is configured, the local cluster's multicluster description.
#include <atomic>
#include <string>
#include <vector>

#include "config/FsMonitorSettings.h"
#include "config/QvConfig.h"
#include "fwork/CentralRoles.h"
#include "fwork/SocketFamily.h"
#include "util/Vector.h"

class QvMCluster;
class QvStream;
struct datum;
class QvRegion;

class QvCluster : public QvConfig {
public:
    QvCluster() = default;
    explicit QvCluster(const char* name) : QvConfig(name) {}
    ~QvCluster() override;

    QV_Type sub_type() const override { return QV_ClusterType; }
    const char* type_name() const override { return "QvCluster"; }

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
    // Wire form (command 246 and the cluster query): int energy-aware
    // setting, int record count, then each record as XDR counted bytes.
    // Decoding replaces both. 1 when routed, 0 on failure.
    int route_energy_coeffs(QvStream& s);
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
};
