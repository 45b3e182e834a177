#pragma once
// A machine of the cluster: its configuration record and the framework's
// record of the host in one object. The attribute setters store a value and
// mark the attribute in the change bits, so that the next update carries it;
// all but the two list setters leave everything alone when the value is
// equal (doubles compare as numbers, so a NaN never equals). Setters take no
// lock: their callers hold the machine's lock.
//
// One reference count serves both halves (the framework record's, traced as
// "+REF(MACHINE)").
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "config/ChangeBits.h"
#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "config/QvAdapter.h"
#include "config/QvConfig.h"
#include "config/QvMachineGroupInstance.h"
#include "config/QvResource.h"
#include "config/QvRunpolicy.h"
#include "config/ScheddState.h"
#include "sdo/ContextRef.h"
#include "fwork/Machine.h"
#include "util/Vector.h"

class QvMachineGroup;

// The power states of a node.
enum PowerStates : int {
    PowerWorking = 1,
    PowerAutoS3 = 2,
    PowerManualS3 = 4,
    PowerStateW2S = 8,
    PowerStateS2W = 16,
    PowerError = 32,
    PowerOff = 64,
    PowerUnknown = 128,
};

class QvMachine : public QvConfig, public Machine {
public:
    typedef QvMachine* (*Creator)(const char* name);

    // Attribute numbers of the machine block follow this origin; the bits
    // cover 25001 to 25200.
    static constexpr QV_Specification specOrigin = QV_QvMachineORIGIN;
    static constexpr QV_Specification specMax = static_cast<QV_Specification>(25201);

    // An unnamed machine (a record read and thrown away).
    QvMachine();
    explicit QvMachine(const char* name);
    ~QvMachine() override;

    // Machine::get_machine makes a QvMachine (or what fn makes) and files it
    // in the name-ordered table; null restores the default.
    static void setCreateFunction(Creator fn);
    // The machine of that name with a reference for the caller, or null.
    static QvMachine* find_machine(const char* name);
    // The machine of that name, made when unknown; no reference for the caller.
    static QvMachine* get_machine(const char* name);
    // For object lists: the existing machine of the key (referenced) or null;
    // the machine of the key, made when unknown (not referenced).
    static Context* locate(Element& key);
    static Context* allocate(Element& key);

    int get_ref(const char* label = nullptr) override { return Machine::get_ref(label); }
    int rel_ref(const char* label = nullptr) override { return Machine::rel_ref(label); }
    int display_ref() const override { return Machine::display_ref(); }

    QV_Type sub_type() const override { return QV_MachineType; }
    const char* type_name() const override { return "QvMachine"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    const string& name() const { return Machine::name(); }
    Element* key() const override;
    // Whether the key names this host (nameCompare).
    int matches(Element* e) override;
    // Names that nameCompare finds equal share this text (a list's lookup).
    static string matchText(const string& name);
    // The running transaction may leave a machine out (a trimmed job).
    int enableRoute() override { return Context::transactionEnablesRoute(this); }

    // 1 for a type that is also read from peers; otherwise init from the
    // default stanza when there is one.
    int reInit() override;

    void setChangeBit(QV_Specification spec) override;
    int changeBitIsSet(QV_Specification spec) override;
    ChangeBits& changeBits() { return _changebits; }

    virtual void assign_machine_group(QvMachineGroup* group);
    QvMachineGroup* get_machine_group() const { return _machine_group; }

    virtual void set_architecture(const string& v);
    virtual void set_feature_list(Element* e);
    virtual void set_machine_speed(double v);
    virtual void set_pool_list(Element* e);
    virtual void set_cpus(int v);
    virtual void set_large_page_size(int64_t v);
    virtual void set_large_page_count(int64_t v);
    virtual void set_large_page_real_memory(int64_t v);
    virtual void set_total_real_memory(int64_t v);
    virtual void set_real_memory(int64_t v);
    virtual void set_subnet(const string& v);
    virtual void set_custom_metric(int v);
    virtual void set_disk(int64_t v);
    virtual void set_free_real_memory(int64_t v);
    virtual void set_swap_space(int64_t v);
    virtual void set_large_page_free(int64_t v);
    virtual void set_load_average(double v);
    virtual void set_master_node_exclusive(int v);
    virtual void set_opsys(const string& v);
    virtual void set_super_node(int v);
    virtual void set_super_segment(int v);
    virtual void set_shuffle_exchange_segment(int v);
    virtual void set_sector(int v);
    virtual void set_pages_freed(int64_t v);
    virtual void set_pages_paged_in(int64_t v);
    virtual void set_pages_paged_out(int64_t v);
    virtual void set_pages_scanned(int64_t v);
    virtual Vector<string>& get_reservation_list() { return _reservation_list; }
    virtual void set_startd_configtime(int v);
    virtual void set_startd_microsec_time(int v);
    virtual void set_startd_enteredstate(int v);
    virtual void set_startd_running(int v);
    virtual void set_startd_state(const string& v);
    virtual void set_schedd_runs_here(int v);
    virtual void set_keyboard_idle(int v);
    virtual void set_tmp(int64_t v);
    // A negative delay is stored as 0.
    virtual void set_hierarchical_level_delay(double v);
    // The step list: replaced (no change bit), extended, one name added.
    virtual void set_step_list(Element* e);
    virtual void append_step_list(Element* e);
    virtual void append_step(const string& step);
    virtual HeartbeatStatus_t machineHeartbeatStatusValue();
    virtual void setMachineHeartbeatStatusValue(HeartbeatStatus_t s);

    // What the startd reports of its node beyond the configuration: the run
    // policy, the refresh flags, energy and frequencies, SMT and resource-set
    // support, and the machine's group instance.
    QvRunpolicy* getCurrentRunpolicy() const { return _runpolicy.get(); }
    virtual void setCurrentRunpolicy(QvRunpolicy* p);
    int refreshAdapterList() const { return _refresh_adapter_list; }
    void refreshAdapterList(int v);
    bool refreshMachine() const { return _refresh_machine; }
    // Nothing when both the stored and the new value are false.
    void refreshMachine(bool v);
    int energy_aware_enabled() const { return _energy_aware_enabled; }
    void set_energy_aware_enabled(int v);
    double ac_energy() const { return _ac_energy; }
    void set_ac_energy(double v);
    double dc_energy() const { return _dc_energy; }
    void set_dc_energy(double v);
    double get_ac_energy() const { return _ac_energy; }
    double get_dc_energy() const { return _dc_energy; }
    // The node's accumulated energy as the resource manager's capping
    // record keeps it; each marks its attribute when it changes.
    double ac_energy_accu() const { return _ac_energy_accu; }
    void set_ac_energy_accu(double v);
    double dc_energy_accu() const { return _dc_energy_accu; }
    void set_dc_energy_accu(double v);
    // When the startd started (seconds since the epoch); it travels on the
    // startd's machine report (20) only.
    int get_startd_up_time() const { return _startd_up_time; }
    // The resource manager's S3 suspensions of the node since the start of
    // the day s3TimeStamp (seconds); they travel on its forwarded machine
    // data (228) only, and each marks its attribute when it changes.
    int s3PerDay() const { return _s3_per_day; }
    void setS3PerDay(int v);
    int64_t s3TimeStamp() const { return _s3_time_stamp; }
    void setS3TimeStamp(int64_t v);
    void set_startd_up_time(int v);
    int get_startd_configtime() const { return _startd_configtime; }
    // The node's power management policy: "off", "all" or a policy's name.
    const string& get_power_management_policy() const { return _power_management_policy; }
    void set_power_management_policy(const string& p) { _power_management_policy = p; }
    int power_frequency() const { return _power_frequency; }
    void set_power_frequency(int v);
    const Vector<int>& frequencies() const { return _frequencies; }
    // Replaces and marks the list when any value differs.
    void set_frequencies(const Vector<int>& v);
    int get_rset_support_type() const { return _rset_support_type; }
    void set_rset_support_type(int v);
    int smt_state() const { return _smt_state; }
    void set_smt_state(int v);
    int smt_original_state() const { return _smt_original_state; }
    void set_smt_original_state(int v);
    int startd_runs_here() const { return _startd_runs_here; }
    void set_startd_runs_here(int v);
    // The group instance with a reference for the caller, or null.
    QvMachineGroupInstance* get_machine_group_instance(const char* label = nullptr);
    void set_machine_group_instance(QvMachineGroupInstance* i);

    // The schedd of this machine: its stream queue and its status queue, on
    // the ports the daemon sets from its configuration (-1: none, and what
    // is handed over is released). queueStatus uses the status queue for
    // peers above protocol version 2, the schedd queue otherwise.
    static std::atomic<int> schedd_stream_port;
    static std::atomic<int> schedd_status_port;
    int queueSchedd(OutboundTransAction* t);
    int queueStatus(OutboundTransAction* t);
    // The startd of this machine: the ordinary stream queue to its port
    // (-1: none, and what is handed over is released).
    static std::atomic<int> startd_stream_port;
    int queueStartd(OutboundTransAction* t);
    // The machine's local queue: t runs in this process on the shared pool
    // (LocalQueuePool::process()), after every transaction queued here
    // before it; nonzero when queued. The pool's size is LOCAL_QUEUE_THREADS
    // (below 1 or unset: the CPU count), read when the pool is first used.
    int queueLocal(OutboundTransAction* t);

    const string& architecture() const { return _architecture; }
    const Vector<string>& feature_list() const { return _feature_list; }
    double machine_speed() const { return _machine_speed; }
    const Vector<int>& pool_list() const { return _pool_list; }
    int cpus() const { return _cpus; }
    int64_t large_page_size() const { return _large_page_size; }
    int64_t large_page_count() const { return _large_page_count; }
    int64_t large_page_real_memory() const { return _large_page_real_memory; }
    int64_t total_real_memory() const { return _total_real_memory; }
    int64_t real_memory() const { return _real_memory; }
    const string& subnet() const { return _subnet; }
    int custom_metric() const { return _custom_metric; }
    int64_t disk() const { return _disk; }
    int64_t free_real_memory() const { return _free_real_memory; }
    int64_t swap_space() const { return _swap_space; }
    int64_t large_page_free() const { return _large_page_free; }
    double load_average() const { return _load_average; }
    int master_node_exclusive() const { return _master_node_exclusive; }
    const string& opsys() const { return _opsys; }
    int super_node() const { return _super_node; }
    int super_segment() const { return _super_segment; }
    int shuffle_exchange_segment() const { return _shuffle_exchange_segment; }
    int sector() const { return _sector; }
    int64_t pages_freed() const { return _pages_freed; }
    int64_t pages_paged_in() const { return _pages_paged_in; }
    int64_t pages_paged_out() const { return _pages_paged_out; }
    int64_t pages_scanned() const { return _pages_scanned; }
    int startd_configtime() const { return _startd_configtime; }
    int startd_microsec_time() const { return _startd_microsec_time; }
    int startd_enteredstate() const { return _startd_enteredstate; }
    int startd_running() const { return _startd_running; }
    const string& startd_state() const { return _startd_state; }
    int schedd_runs_here() const { return _schedd_runs_here; }
    // Whether clients asking a master for schedds are told of this one
    // (the stanza's schedd_public; it stays with this process, never on
    // the wire).
    int schedd_public() const { return _schedd_public; }
    void set_schedd_public(int v) { _schedd_public = v; }
    // A machine that only submits jobs (the stanza's submit_only; it stays
    // with this process, never on the wire).
    int get_submit_only() const { return _submit_only; }
    void set_submit_only(int v) { _submit_only = v; }
    // A schedd's report of itself: its step counts by state, its state and
    // its number of steps. Its machine report (19) carries these and the
    // name only, so decoding one leaves the startd's attributes as they are.
    struct ScheddCounts {
        int running = 0, pending = 0, starting = 0, idle = 0, unexpanded = 0, held = 0, removed = 0,
            remove_pending = 0, completed = 0, not_run = 0, state = 0, total_jobs = 0;
    };
    void setScheddCounts(const ScheddCounts& c);
    ScheddCounts scheddCounts() const;
    int keyboard_idle() const { return _keyboard_idle; }
    int64_t tmp() const { return _tmp; }
    double hierarchical_level_delay() const { return _hierarchical_level_delay; }
    const Vector<string>& step_list() const { return _step_list; }
    // Whether the schedd on this machine is fenced: it starts no step.
    int get_schedd_fenced() const { return _schedd_fenced; }
    // The framework's daemon flag word; resetDaemonFlags clears the given bits.
    int daemonFlags() const { return _daemon_flags; }
    void setDaemonFlags(int bits) { _daemon_flags |= bits; }
    void resetDaemonFlags(int bits) { _daemon_flags &= ~bits; }
    void set_schedd_fenced(int f) { _schedd_fenced = f; }

    // The machine's adapters in configuration (or report) order. The list
    // travels as QV_VarAdapterList only when it holds an adapter, so a
    // machine without adapters keeps the form it always had.
    QvAdapterList& adapterList() { return _adapters; }
    QvAdapter* getFirstAdapter(QvAdapterList::cursor_t& c) {
        c = nullptr;
        return _adapters.next(c);
    }
    QvAdapter* getNextAdapter(QvAdapterList::cursor_t& c) { return _adapters.next(c); }
    // Appends a (the list holds it) and makes it this machine's.
    void addAdapter(QvAdapter* a);
    // The first adapter of the list with that interface name, or null.
    QvAdapter* get_adapter_by_ifname(const string& ifname);
    // Drops the adapters the last decoded report did not carry; a report
    // without an adapter list drops none. The count dropped.
    int scrubAdapterList() { return _adapters.scrub(); }

    // The consumable resources and whether the machine enforces them and
    // takes their values from the startd (configuration settings).
    QvResourceList& resourceList() { return _resources; }
    QvResource* getResource(const string& name, int space = 0) const { return _resources.getResource(name, space); }
    int enforceResources() const { return _enforce_resources; }
    void enforceResources(int on) { _enforce_resources = on; }
    int resourcesFromStartd() const { return _resources_from_startd; }
    void resourcesFromStartd(int on) { _resources_from_startd = on; }

    // The node's topology: its CPUs, NUMA nodes (MCMs) and cores, made on
    // first use by the registered creation functions and owned here.
    // Report forms: QV_VarCpuManager the available set as text ("0-3,6"),
    // QV_VarMcmManager and QV_VarPCoreManager a string array of
    // QvMcm::to_string and QvPCore::to_string in list order. The startd's
    // report (20) sends a manager when it changed; other routes send it
    // whole when the node has read its topology.
    CpuManager* cpuManager();
    McmManager* mcmManager();
    PCoreManager* pcoreManager();

    // Puts the machine into the instance it names: a member of it, and the
    // instance one of its group's (what forwarded data leave undone, as
    // they carry the instance and the group apart). 0 when the machine has
    // no instance.
    int attach_machine_group_instance();

    // When the region manager on this machine last announced itself or sent
    // its region information (seconds since the epoch).
    int get_regmgr_time_stamp() const { return _regmgr_time_stamp; }
    void set_regmgr_time_stamp(int t) { _regmgr_time_stamp = t; }
    // The name of the machine's region ("" when it is in none). Callers
    // hold the machine's lock.
    string getMyRegion() const { return _region; }
    void setMyRegion(const string& r) { _region = r; }

    // Daemon state bits of the machine, kept by the resource manager (its
    // machine record names the bits). Callers hold the machine's lock.
    uint32_t status_flags = 0;
    // When a report from the machine was last applied (seconds since the epoch).
    int get_time_stamp() const { return _time_stamp; }
    void set_time_stamp(int t) { _time_stamp = t; }
    // The schedd's state: the same value a schedd report carries.
    ScheddState get_schedd_state() const { return static_cast<ScheddState>(_schedd_state); }
    void set_schedd_state(ScheddState s) { _schedd_state = static_cast<int>(s); }
    // The node's power state; a different new state keeps the old one as the
    // previous state.
    PowerStates PowerFlags() const { return _power_state; }
    void PowerFlags(PowerStates s) {
        if (s == _power_state) return;
        _previous_power_state = _power_state;
        _power_state = s;
    }
    PowerStates previousPowerFlags() const { return _previous_power_state; }
    // Set while a suspend or wake of the node is under way.
    void PendingState(bool on) { _power_pending = on; }
    bool PendingState() const { return _power_pending; }

protected:
    ChangeBits _changebits{specOrigin, specMax};

private:
    // The adapter list goes when it holds an adapter, and never on a
    // schedd's report.
    bool adaptersTravel(const QvStream& s) const;

    int _schedd_fenced = 0;
    int _daemon_flags = 0;
    int _time_stamp = 0;
    int _regmgr_time_stamp = 0;
    string _region;
    QvAdapterList _adapters;
    QvResourceList _resources;
    int _enforce_resources = 0;
    int _resources_from_startd = 0;
    PowerStates _power_state = PowerUnknown;
    PowerStates _previous_power_state = PowerUnknown;
    bool _power_pending = false;
    // Stores v and marks s unless v equals what is stored.
    template <class T>
    void store(T& field, const T& v, QV_Specification s) {
        if (field == v) return;
        field = v;
        setChangeBit(s);
    }
    Element* nameElement() const;
    Element* protocolElement() const;
    int protocolFromPeer(Element* e);
    Element* cpuManagerElement() const;
    int cpuManagerFromPeer(Element* e);
    Element* mcmManagerElement() const;
    int mcmManagerFromPeer(Element* e);
    Element* pcoreManagerElement() const;
    int pcoreManagerFromPeer(Element* e);
    bool topologyTravels(const QvStream& s) const;

    QvMachineGroup* _machine_group = nullptr;  // one reference held
    string _architecture;
    Vector<string> _feature_list{0, 5};
    double _machine_speed = 1.0;
    Vector<int> _pool_list{0, 5};
    int _cpus = 0;
    int64_t _large_page_size = 0;
    int64_t _large_page_count = 0;
    int64_t _large_page_real_memory = 0;
    int64_t _total_real_memory = 0;
    int64_t _real_memory = 0;
    string _subnet;
    int _custom_metric = 0;
    int64_t _disk = 0;
    int64_t _free_real_memory = 0;
    int64_t _swap_space = 0;
    int64_t _large_page_free = 0;
    double _load_average = 0.0;
    int _master_node_exclusive = 0;
    string _opsys;
    int _super_node = 0;
    int _super_segment = 0;
    int _shuffle_exchange_segment = 0;
    int _sector = 0;
    int64_t _pages_freed = 0;
    int64_t _pages_paged_in = 0;
    int64_t _pages_paged_out = 0;
    int64_t _pages_scanned = 0;
    int _startd_configtime = 0;
    int _startd_microsec_time = 0;
    int _startd_enteredstate = 0;
    int _startd_running = 0;
    string _startd_state;
    int _schedd_runs_here = 0;
    int _schedd_public = 1;
    int _submit_only = 0;
    int _schedd_running = 0, _schedd_pending = 0, _schedd_starting = 0, _schedd_idle = 0, _schedd_unexpanded = 0,
        _schedd_held = 0, _schedd_removed = 0, _schedd_remove_pending = 0, _schedd_completed = 0,
        _schedd_not_run = 0, _schedd_state = 0, _schedd_total_jobs = 0;
    int _keyboard_idle = 0;
    int64_t _tmp = 0;
    double _hierarchical_level_delay = 0.0;
    Vector<string> _step_list{0, 5};
    Vector<string> _reservation_list{0, 5};
    HeartbeatStatus_t _heartbeat = HB_UNKNOWN;
    // The startd's report of its node.
    ContextRef<QvRunpolicy> _runpolicy;
    ContextRef<QvMachineGroupInstance> _group_instance;
    int _refresh_adapter_list = 0;
    bool _refresh_machine = false;
    int _energy_aware_enabled = 0;
    double _ac_energy = 0.0;
    double _dc_energy = 0.0;
    double _ac_energy_accu = 0.0;
    double _dc_energy_accu = 0.0;
    int _startd_up_time = 0;
    int _s3_per_day = 0;
    int64_t _s3_time_stamp = 0;
    string _power_management_policy{"off"};
    int _power_frequency = 0;
    Vector<int> _frequencies{0, 5};
    int _rset_support_type = -1;
    int _smt_state = 2;
    int _smt_original_state = 2;
    std::unique_ptr<CpuManager> _cpu_manager;
    std::unique_ptr<McmManager> _mcm_manager;
    std::unique_ptr<PCoreManager> _pcore_manager;
    int _startd_runs_here = 0;
    std::mutex schedd_queue_lock_;
    PortQueues schedd_queues_;
    PortQueues schedd_status_queues_;
    PortQueues startd_queues_;
};
