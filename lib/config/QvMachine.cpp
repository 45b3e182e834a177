/*
 * Creates, finds, updates and encodes the daemon's record of a machine. A name that Machine does
 * not know goes through fileNewMachine(), which calls the installed creator and files the result
 * in MachineTable, where find_machine() looks. Setters store values and mostly mark change bits,
 * while table() names the attributes and the conditions under which a stream carries them. The
 * CPU, MCM and core managers are made on first use and can be refilled from a peer's text forms.
 * The queue methods at the end hand transactions to stream queues kept by port or to the process's
 * local pool.
 */
#include "config/QvMachine.h"

#include <atomic>

#include "config/MachineTable.h"
#include "config/QvConfigReader.h"
#include "config/QvMachineGroup.h"
#include "config/QvMachineGroupInstance.h"
#include "config/QvRunpolicy.h"
#include "fwork/AllCommands.h"
#include "fwork/LocalQueuePool.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "sdo/ArrayElement.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "util/HostName.h"
#include "util/dprintf.h"

namespace {


// The default creator. setCreateFunction() falls back to it for null, so qv_creator always holds
// something that can be called.
QvMachine* makeQvMachine(const char* name) { return new QvMachine(name); }

// Atomic, so that a creator can be replaced while another thread is creating a machine; that
// thread uses either the old or the new one.
std::atomic<QvMachine::Creator> qv_creator{makeQvMachine};

// What Machine::get_machine runs for a name it does not know: the daemon's
// machine, filed in the name-ordered table as well.
Machine* fileNewMachine(const char* name) {
    // The creator is loaded anew for each unknown name, so a replacement takes effect with the
    // next machine.
    QvMachine* m = qv_creator.load()(name);
    // find_machine() and locate() search MachineTable only; a machine that is not filed here would
    // be missing for them.
    MachineTable::add(m);
    return m;
}

// Runs during static initialization for its two registrations; the bool only gives the lambda
// something to initialize.
const bool installed = [] {
    Machine::setCreateFunction(fileNewMachine);
    TypeRegistry::install<QvMachine>(QV_MachineType);
    return true;
}();

// The strings of a list element (an array of strings); none for anything else.
void stringsOf(Element* e, Vector<string>& out) {
    if (e == nullptr) return;
    // Converted into a local list first, so an element that is no array of strings adds nothing to
    // out. The function appends and does not clear: a caller that wants to replace its list
    // empties it beforehand.
    Vector<string> got(0, 5);
    if (e->to_vector(got))
        for (int i = 0; i < got.size(); ++i) out.insert(got[i]);
}

// A schedd's report of its machine (19, to the central manager and to the
// resource manager, whatever the destination) carries only what the schedd
// keeps there: the name and its job counts and state. The rest is the
// startd's or the configuration's, and a record that holds them keeps them
// when a schedd's report is decoded into it.
bool isScheddReport(const QvStream& s) {
    // The sender stands in the top four bits and the transaction in the low 24, where 19 is
    // 0x000013.
    constexpr RouteFlag_t route = static_cast<RouteFlag_t>(QV_XactSchedd) << 28 | ScheddInfoTransaction;
    // The mask drops bits 24 to 27, which hold the destination. Two reports whose flags differ
    // only there, say 1 and 2 in those bits, are equal after masking and both match.
    return (s.routeFlag() & 0xF0FFFFFFu) == route;
}

// The route alone decides, but the machine parameter has to stay for the function to serve as an
// onlyIf condition in ofNode().
bool offScheddReport(const QvMachine&, const QvStream& s) { return !isScheddReport(s); }

// An attribute of the node, which a schedd's report leaves out.
AttributeOf<QvMachine> ofNode(const AttributeOf<QvMachine>& a) { return a.onlyIf<offScheddReport>(); }

}  // namespace

// Without a name the Machine part gets an empty one. Both constructors name the owner of the
// adapter list, so that it is known before addAdapter() can be called.
QvMachine::QvMachine() : Machine("") { _adapters.setOwnerMachine(this); }

QvMachine::QvMachine(const char* name) : QvConfig(name), Machine(name) { _adapters.setOwnerMachine(this); }

void QvMachine::addAdapter(QvAdapter* a) { _adapters.add(a); }

// Walks the list from a null cursor and returns the first adapter whose interface name is equal;
// null when there is none. No reference is taken here for the caller.
QvAdapter* QvMachine::get_adapter_by_ifname(const string& ifname) {
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = _adapters.next(c); a != nullptr; a = _adapters.next(c))
        if (a->interfaceName() == ifname) return a;
    return nullptr;
}

// Created on first use, and told its machine before anyone else sees it. The machine keeps
// ownership, so the pointer is good only as long as the machine. The MCM and core managers below
// follow the same pattern.
CpuManager* QvMachine::cpuManager() {
    if (!_cpu_manager) {
        _cpu_manager.reset(CpuManager::allocate());
        _cpu_manager->machine(this);
    }
    return _cpu_manager.get();
}

McmManager* QvMachine::mcmManager() {
    if (!_mcm_manager) {
        _mcm_manager.reset(McmManager::allocate());
        _mcm_manager->machine(this);
    }
    return _mcm_manager.get();
}

PCoreManager* QvMachine::pcoreManager() {
    if (!_pcore_manager) {
        _pcore_manager.reset(PCoreManager::allocate());
        _pcore_manager->machine(this);
    }
    return _pcore_manager.get();
}

// Joins the instance that set_machine_group_instance() stored: 0 when there is none, else 1. The
// machine becomes a member in any case, but the group learns of the instance only if
// assign_machine_group() has already set one, so the group should be assigned first.
int QvMachine::attach_machine_group_instance() {
    QvMachineGroupInstance* i = _group_instance.get();
    if (i == nullptr) return 0;
    // The instance's lock covers the member list only. It is released before the group is called,
    // so addInstance() does not run with this lock held.
    WRITE_LOCK(i->objectLock(), i->name().data());
    i->addMember(this);
    RELEASE_LOCK(i->objectLock(), i->name().data());
    if (_machine_group != nullptr) _machine_group->addInstance(i);
    return 1;
}

// Gives back the reference that assign_machine_group() took for the current group.
QvMachine::~QvMachine() {
    if (_machine_group != nullptr) _machine_group->rel_ref(__PRETTY_FUNCTION__);
}

void QvMachine::setCreateFunction(Creator fn) {
    // Stored before the registration below, so that a machine created through Machine right
    // afterwards already uses the new creator. Null restores the default.
    qv_creator.store(fn != nullptr ? fn : makeQvMachine);
    Machine::setCreateFunction(fileNewMachine);
}

// Looks only, and creates nothing. A machine that is found comes with a reference the caller has
// to release.
QvMachine* QvMachine::find_machine(const char* name) {
    Machine* m = MachineTable::find(name);
    if (m == nullptr) return nullptr;
    QvMachine* q = dynamic_cast<QvMachine*>(m);
    // A record of another Machine type is reported as null, so the caller could not release its
    // reference; that is done here.
    if (q == nullptr) m->rel_ref("Machine::find_machine");
    return q;
}

// Unlike find_machine(), this creates and files a record when the name is unknown. The cast gives
// null when the record is of another type.
QvMachine* QvMachine::get_machine(const char* name) {
    return dynamic_cast<QvMachine*>(Machine::get_machine(name));
}

// Decoding by key has two entrances: locate() gives null for an unknown name, while allocate()
// makes the machine.
Context* QvMachine::locate(Element& key) {
    string text;
    key.to_string(text);
    return find_machine(text.data());
}

Context* QvMachine::allocate(Element& key) {
    string text;
    key.to_string(text);
    return get_machine(text.data());
}

// Built once, on the first call. An attribute wrapped in ofNode() is left out of a schedd's
// report; the schedd counts and state are not wrapped and so can travel there. An attribute with
// onRoute() is tied to one transaction, compared in the low 24 bits whoever sends it. The name has
// no function that takes it from a peer. A new node value needs ofNode() too, or a schedd's report
// would carry it and overwrite the startd's value at the receiver.
const AttributeTable& QvMachine::table() {
    static const AttributeTable t = AttributeTable::of<QvMachine, Context>(
        attr<&QvMachine::nameElement, nullptr>(QV_VarMachineName, "name"),
        ofNode(attr<&QvMachine::_architecture>(QV_VarArchitecture, "architecture")),
        ofNode(attr<&QvMachine::_cpus>(QV_VarCpus, "cpus")),
        ofNode(attr<&QvMachine::_custom_metric>(QV_VarCustomMetric, "custom_metric")),
        ofNode(attr<&QvMachine::_disk>(QV_VarDisk, "disk")),
        ofNode(attr<&QvMachine::_feature_list>(QV_VarFeatureList, "feature_list")),
        ofNode(attr<&QvMachine::_keyboard_idle>(QV_VarKeyboardIdle, "keyboard_idle")),
        ofNode(attr<&QvMachine::_load_average>(QV_VarLoadAverage, "load_average")),
        ofNode(attr<&QvMachine::_tmp>(QV_VarMachineTmp, "tmp")),
        ofNode(attr<&QvMachine::_master_node_exclusive>(QV_VarMasterNodeExclusive, "master_node_exclusive")),
        ofNode(attr<&QvMachine::_machine_speed>(QV_VarMachineSpeed, "machine_speed")),
        ofNode(attr<&QvMachine::_opsys>(QV_VarOpSys, "opsys")),
        ofNode(attr<&QvMachine::_pool_list>(QV_VarPoolList, "pool_list")),
        ofNode(attr<&QvMachine::_real_memory>(QV_VarRealMemory, "real_memory")),
        ofNode(attr<&QvMachine::_schedd_runs_here>(QV_VarScheddRunsHere, "schedd_runs_here")),
        attr<&QvMachine::_schedd_running>(QV_VarScheddRunning, "schedd_running"),
        attr<&QvMachine::_schedd_pending>(QV_VarScheddPending, "schedd_pending"),
        attr<&QvMachine::_schedd_starting>(QV_VarScheddStarting, "schedd_starting"),
        attr<&QvMachine::_schedd_idle>(QV_VarScheddIdle, "schedd_idle"),
        attr<&QvMachine::_schedd_unexpanded>(QV_VarScheddUnexpanded, "schedd_unexpanded"),
        attr<&QvMachine::_schedd_held>(QV_VarScheddHeld, "schedd_held"),
        attr<&QvMachine::_schedd_removed>(QV_VarScheddRemoved, "schedd_removed"),
        attr<&QvMachine::_schedd_remove_pending>(QV_VarScheddRemovePending, "schedd_remove_pending"),
        attr<&QvMachine::_schedd_completed>(QV_VarScheddCompleted, "schedd_completed"),
        attr<&QvMachine::_schedd_not_run>(QV_VarScheddNotRun, "schedd_not_run"),
        attr<&QvMachine::_schedd_state>(QV_VarScheddState, "schedd_state"),
        attr<&QvMachine::_schedd_total_jobs>(QV_VarScheddTotalJobs, "schedd_total_jobs"),
        ofNode(attr<&QvMachine::_startd_configtime>(QV_VarStartdConfigTime, "startd_configtime")),
        ofNode(attr<&QvMachine::_startd_running>(QV_VarStartdRunning, "startd_running")),
        ofNode(attr<&QvMachine::_startd_enteredstate>(QV_VarStartdEnteredCurrentState, "startd_enteredstate")),
        ofNode(attr<&QvMachine::_startd_state>(QV_VarStartdState, "startd_state")),
        ofNode(attr<&QvMachine::_swap_space>(QV_VarSwapSpace, "swap_space")),
        ofNode(attr<&QvMachine::_subnet>(QV_VarSubnet, "subnet")),
        ofNode(attr<&QvMachine::_total_real_memory>(QV_VarTotalRealMemory, "total_real_memory")),
        ofNode(attr<&QvMachine::_pages_paged_in>(QV_VarPagesPagedIn, "pages_paged_in")),
        ofNode(attr<&QvMachine::_pages_paged_out>(QV_VarPagesPagedOut, "pages_paged_out")),
        ofNode(attr<&QvMachine::_pages_freed>(QV_VarPagesFreed, "pages_freed")),
        ofNode(attr<&QvMachine::_pages_scanned>(QV_VarPagesScanned, "pages_scanned")),
        ofNode(attr<&QvMachine::_free_real_memory>(QV_VarFreeRealMemory, "free_real_memory")),
        ofNode(attr<&QvMachine::_hierarchical_level_delay>(QV_VarMachineLevelDelay, "hierarchical_level_delay")),
        ofNode(attr<&QvMachine::_large_page_size>(QV_VarLargePageSize, "large_page_size")),
        ofNode(attr<&QvMachine::_large_page_count>(QV_VarLargePageCount, "large_page_count")),
        ofNode(attr<&QvMachine::_large_page_real_memory>(QV_VarLargePageRealMemory, "large_page_real_memory")),
        ofNode(attr<&QvMachine::_large_page_free>(QV_VarLargePageFree, "large_page_free")),
        ofNode(attr<&QvMachine::_startd_microsec_time>(QV_VarStartdMicroSecTime, "startd_microsec_time")),
        ofNode(attr<&QvMachine::_super_node>(QV_VarSuperNode, "super_node")),
        ofNode(attr<&QvMachine::_super_segment>(QV_VarSuperSegment, "super_segment")),
        ofNode(attr<&QvMachine::_shuffle_exchange_segment>(QV_VarShuffleExchangeSegment, "shuffle_exchange_segment")),
        ofNode(attr<&QvMachine::_sector>(QV_VarSector, "sector")),
        ofNode(attr<&QvMachine::_startd_runs_here>(QV_VarStartdRunsHere, "startd_runs_here")),
        ofNode(attr<&QvMachine::_runpolicy>(QV_VarMachineRunpolicy, "runpolicy")),
        ofNode(attr<&QvMachine::_rset_support_type>(QV_VarRSetSupType, "rset_support_type")),
        ofNode(attr<&QvMachine::_refresh_adapter_list>(QV_VarRefreshAdapterList, "refresh_adapter_list")),
        ofNode(attr<&QvMachine::_smt_original_state>(QV_VarSmtOriginalState, "smt_original_state")),
        ofNode(attr<&QvMachine::_smt_state>(QV_VarSmtState, "smt_state")),
        attr<&QvMachine::cpuManagerElement, &QvMachine::cpuManagerFromPeer>(QV_VarCpuManager, "cpu_manager")
            .onlyIf<&QvMachine::topologyTravels>(),
        attr<&QvMachine::mcmManagerElement, &QvMachine::mcmManagerFromPeer>(QV_VarMcmManager, "mcm_manager")
            .onlyIf<&QvMachine::topologyTravels>(),
        attr<&QvMachine::pcoreManagerElement, &QvMachine::pcoreManagerFromPeer>(QV_VarPCoreManager, "pcore_manager")
            .onlyIf<&QvMachine::topologyTravels>(),
        ofNode(attr<&QvMachine::_energy_aware_enabled>(QV_VarMachineEnergyAwareEnabled, "energy_aware_enabled")),
        ofNode(attr<&QvMachine::_power_frequency>(QV_VarMachinePowerFrequency, "power_frequency")),
        ofNode(attr<&QvMachine::_frequencies>(QV_VarMachineFrequencies, "frequencies")),
        ofNode(attr<&QvMachine::_refresh_machine>(QV_VarMachineRefreshMachine, "refresh_machine")),
        ofNode(attr<&QvMachine::_ac_energy>(QV_VarMachineACEnergy, "ac_energy")),
        ofNode(attr<&QvMachine::_dc_energy>(QV_VarMachineDCEnergy, "dc_energy")),
        attr<&QvMachine::_startd_up_time>(QV_VarMachineStartdUpTime, "startd_up_time")
            .onRoute(StartdInfoTransaction, 0x00FFFFFF),
        attr<&QvMachine::_adapters>(QV_VarAdapterList, "adapter_list").onlyIf<&QvMachine::adaptersTravel>(),
        // A region manager's heartbeat status (206) names the machine's own.
        attr<&QvMachine::_heartbeat>(QV_VarMachineHeartbeatStatus, "heartbeat_status")
            .onRoute(SendHeartbeatStatusCmd, 0x00FFFFFF),
        attr<&QvMachine::_s3_per_day>(QV_VarMachineS3PerDay, "s3_per_day")
            .onRoute(ForwardStartdInfoTransaction, 0x00FFFFFF),
        attr<&QvMachine::_s3_time_stamp>(QV_VarMachineS3TimeStamp, "s3_time_stamp")
            .onRoute(ForwardStartdInfoTransaction, 0x00FFFFFF),
        // Forwarded machine data (228) name each machine's protocol version.
        attr<&QvMachine::protocolElement, &QvMachine::protocolFromPeer>(QV_VarProtocol, "protocol")
            .onRoute(ForwardStartdInfoTransaction, 0x00FFFFFF));
    return t;
}

// An empty adapter list is left out instead of being sent as an empty one.
bool QvMachine::adaptersTravel(const QvStream& s) const { return _adapters.size() > 0 && !isScheddReport(s); }

bool QvMachine::topologyTravels(const QvStream& s) const {
    // The node's values: never on a schedd's report.
    if (isScheddReport(s)) return false;
    // On a report route the managers travel even when they are empty, so the receiver can learn
    // that nothing is left.
    if (QvRunpolicy::isReportRoute(s)) return true;
    // Elsewhere at least one manager must have content, and then all three attributes pass this
    // condition. The members are tested directly because cpuManager() and its siblings would
    // create a manager just to find it empty.
    return (_cpu_manager && _cpu_manager->availCpusBArray().ones() > 0) ||
           (_mcm_manager && !_mcm_manager->mcms().empty()) || (_pcore_manager && !_pcore_manager->cores().empty());
}

// The cast is needed because cpuManager() may have to create the manager; a machine that had none
// then sends the availability of a new one.
Element* QvMachine::cpuManagerElement() const {
    const BitArray avail = const_cast<QvMachine*>(this)->cpuManager()->availCpusBArray();
    return Element::allocate_string(string(avail));
}

int QvMachine::cpuManagerFromPeer(Element* e) {
    string text;
    if (e == nullptr) return 0;
    e->to_string(text);
    // The text replaces the whole set of available CPUs; it is not merged with the one held
    // before.
    cpuManager()->availCpusBArray(BitVector::fromString(text.data()));
    return 1;
}

// Each MCM is sent as the text of its to_string(), and mcmManagerFromPeer() reads the same texts
// back with from_string(). The two forms have to change together.
Element* QvMachine::mcmManagerElement() const {
    Vector<string> forms(0, 5);
    for (QvMcm* m : const_cast<QvMachine*>(this)->mcmManager()->mcms()) forms.insert(m->to_string());
    return ArrayElement::from(forms);
}

// Replaces the list by what the peer sent. Null or an element that is no array of strings gives 0
// and leaves the list alone; an empty array empties it.
int QvMachine::mcmManagerFromPeer(Element* e) {
    Vector<string> forms(0, 5);
    if (e == nullptr || !e->to_vector(forms)) return 0;
    auto& list = mcmManager()->mcms();
    // The list holds plain pointers that it owns, so the objects are deleted before clear()
    // forgets them. Pointers to MCMs obtained earlier are invalid from here on.
    for (QvMcm* m : list) delete m;
    list.clear();
    for (int i = 0; i < forms.size(); ++i) {
        QvMcm* m = QvMcm::allocate();
        // The machine is set before the text is parsed, so from_string() already works on an MCM
        // that knows its owner.
        m->machine(this);
        // A form that cannot be parsed is dropped and the others are kept. With three forms and a
        // bad second one, the list ends up with two entries and the result is still 1.
        if (m->from_string(forms[i].data())) list.push_back(m);
        else delete m;
    }
    return 1;
}

Element* QvMachine::pcoreManagerElement() const {
    Vector<string> forms(0, 5);
    for (QvPCore* c : const_cast<QvMachine*>(this)->pcoreManager()->cores()) forms.insert(c->to_string());
    return ArrayElement::from(forms);
}

// Works as mcmManagerFromPeer() does: the old cores are deleted, each text becomes a new core, and
// unreadable ones are skipped without failing the whole attribute.
int QvMachine::pcoreManagerFromPeer(Element* e) {
    Vector<string> forms(0, 5);
    if (e == nullptr || !e->to_vector(forms)) return 0;
    auto& list = pcoreManager()->cores();
    for (QvPCore* c : list) delete c;
    list.clear();
    for (int i = 0; i < forms.size(); ++i) {
        QvPCore* c = QvPCore::allocate();
        c->machine(this);
        if (c->from_string(forms[i].data())) list.push_back(c);
        else delete c;
    }
    return 1;
}

Element* QvMachine::nameElement() const { return Element::allocate_string(name()); }

// Sends the version last known for this machine, which may be -1 when none is known;
// protocolFromPeer() accepts that value.
Element* QvMachine::protocolElement() const {
    return Element::allocate_int(const_cast<QvMachine*>(this)->getLastKnownVersion());
}

int QvMachine::protocolFromPeer(Element* e) {
    int v = -1;
    // -1 is a version the sender does not know: what is known here stays.
    if (e == nullptr || !e->to_int(v) || v < -1) return 0;
    // A peer's 3 is stored, its -1 is accepted with result 1 but changes nothing, and -2 has
    // already been refused above with 0.
    if (v != -1) setVersion(v);
    return 1;
}

Element* QvMachine::key() const { return Element::allocate_string(name()); }

// Compares with nameCompare() and not with ==, so what counts as the same host is decided there.
// Null matches nothing.
int QvMachine::matches(Element* e) {
    if (e == nullptr) return 0;
    string text;
    e->to_string(text);
    return nameCompare(text, name()) == 0 ? 1 : 0;
}

string QvMachine::matchText(const string& name) { return canonicalHostKey(name); }

// A hybrid type is left as it is and counts as done. Otherwise the record is initialized again
// under its own name, but only once the defaults exist; before that the result is 0 and nothing
// has changed.
int QvMachine::reInit() {
    if (QvConfig::isHybrid(sub_type())) return 1;
    if (default_is_initialized()) {
        init(name().data());
        return 1;
    }
    return 0;
}

void QvMachine::setChangeBit(QV_Specification spec) { _changebits.setChangeBit(spec); }

int QvMachine::changeBitIsSet(QV_Specification spec) { return _changebits.isSet(spec) ? 1 : 0; }

void QvMachine::assign_machine_group(QvMachineGroup* group) {
    // Assigning the same group again is a no-op, so the machine holds one reference to its group
    // however often this is called.
    if (group == _machine_group) return;
    // The new group is referenced and put in place before the old one is released. Whatever the
    // release sets off already finds the machine in its new group.
    if (group != nullptr) group->get_ref(__PRETTY_FUNCTION__);
    QvMachineGroup* old = _machine_group;
    _machine_group = group;
    if (old != nullptr) old->rel_ref(__PRETTY_FUNCTION__);
}

// Plain values go through store() with the attribute's specification. It has to be the one table()
// gives for the same field, so both places need the change when a field is added or renamed.
void QvMachine::set_architecture(const string& v) { store(_architecture, v, QV_VarArchitecture); }

// The old list goes even when e is null or holds no strings, which makes null the way to empty it.
// The change bit is marked without comparing the old and new lists.
void QvMachine::set_feature_list(Element* e) {
    _feature_list.clear();
    stringsOf(e, _feature_list);
    setChangeBit(QV_VarFeatureList);
}

void QvMachine::set_machine_speed(double v) { store(_machine_speed, v, QV_VarMachineSpeed); }

// Follows set_feature_list(), but with integers: an element that does not convert leaves the list
// empty, and the attribute still counts as changed.
void QvMachine::set_pool_list(Element* e) {
    _pool_list.clear();
    if (e != nullptr) {
        Vector<int> got(0, 5);
        if (e->to_vector(got))
            for (int i = 0; i < got.size(); ++i) _pool_list.insert(got[i]);
    }
    setChangeBit(QV_VarPoolList);
}

void QvMachine::set_cpus(int v) { store(_cpus, v, QV_VarCpus); }
void QvMachine::set_large_page_size(int64_t v) { store(_large_page_size, v, QV_VarLargePageSize); }
void QvMachine::set_large_page_count(int64_t v) { store(_large_page_count, v, QV_VarLargePageCount); }
void QvMachine::set_large_page_real_memory(int64_t v) {
    store(_large_page_real_memory, v, QV_VarLargePageRealMemory);
}
void QvMachine::set_total_real_memory(int64_t v) { store(_total_real_memory, v, QV_VarTotalRealMemory); }
void QvMachine::set_real_memory(int64_t v) { store(_real_memory, v, QV_VarRealMemory); }
void QvMachine::set_subnet(const string& v) { store(_subnet, v, QV_VarSubnet); }
void QvMachine::set_custom_metric(int v) { store(_custom_metric, v, QV_VarCustomMetric); }
void QvMachine::set_disk(int64_t v) { store(_disk, v, QV_VarDisk); }
void QvMachine::set_free_real_memory(int64_t v) { store(_free_real_memory, v, QV_VarFreeRealMemory); }
void QvMachine::set_swap_space(int64_t v) { store(_swap_space, v, QV_VarSwapSpace); }
void QvMachine::set_large_page_free(int64_t v) { store(_large_page_free, v, QV_VarLargePageFree); }
void QvMachine::set_load_average(double v) { store(_load_average, v, QV_VarLoadAverage); }
void QvMachine::set_master_node_exclusive(int v) { store(_master_node_exclusive, v, QV_VarMasterNodeExclusive); }
void QvMachine::set_opsys(const string& v) { store(_opsys, v, QV_VarOpSys); }
void QvMachine::set_super_node(int v) { store(_super_node, v, QV_VarSuperNode); }
void QvMachine::set_super_segment(int v) { store(_super_segment, v, QV_VarSuperSegment); }
void QvMachine::set_shuffle_exchange_segment(int v) {
    store(_shuffle_exchange_segment, v, QV_VarShuffleExchangeSegment);
}
void QvMachine::set_sector(int v) { store(_sector, v, QV_VarSector); }
void QvMachine::set_pages_freed(int64_t v) { store(_pages_freed, v, QV_VarPagesFreed); }
void QvMachine::set_pages_paged_in(int64_t v) { store(_pages_paged_in, v, QV_VarPagesPagedIn); }
void QvMachine::set_pages_paged_out(int64_t v) { store(_pages_paged_out, v, QV_VarPagesPagedOut); }
void QvMachine::set_pages_scanned(int64_t v) { store(_pages_scanned, v, QV_VarPagesScanned); }
void QvMachine::set_startd_configtime(int v) { store(_startd_configtime, v, QV_VarStartdConfigTime); }
void QvMachine::set_startd_microsec_time(int v) { store(_startd_microsec_time, v, QV_VarStartdMicroSecTime); }
void QvMachine::set_startd_enteredstate(int v) {
    store(_startd_enteredstate, v, QV_VarStartdEnteredCurrentState);
}
void QvMachine::set_startd_running(int v) { store(_startd_running, v, QV_VarStartdRunning); }
void QvMachine::set_startd_state(const string& v) { store(_startd_state, v, QV_VarStartdState); }
void QvMachine::set_schedd_runs_here(int v) { store(_schedd_runs_here, v, QV_VarScheddRunsHere); }

// Eleven counts and the state, each stored under its own specification. These are the attributes
// that table() leaves unwrapped for a schedd's report, so a count added here needs an entry there
// and a line in scheddCounts().
void QvMachine::setScheddCounts(const ScheddCounts& c) {
    store(_schedd_running, c.running, QV_VarScheddRunning);
    store(_schedd_pending, c.pending, QV_VarScheddPending);
    store(_schedd_starting, c.starting, QV_VarScheddStarting);
    store(_schedd_idle, c.idle, QV_VarScheddIdle);
    store(_schedd_unexpanded, c.unexpanded, QV_VarScheddUnexpanded);
    store(_schedd_held, c.held, QV_VarScheddHeld);
    store(_schedd_removed, c.removed, QV_VarScheddRemoved);
    store(_schedd_remove_pending, c.remove_pending, QV_VarScheddRemovePending);
    store(_schedd_completed, c.completed, QV_VarScheddCompleted);
    store(_schedd_not_run, c.not_run, QV_VarScheddNotRun);
    store(_schedd_state, c.state, QV_VarScheddState);
    store(_schedd_total_jobs, c.total_jobs, QV_VarScheddTotalJobs);
}

// The counterpart of setScheddCounts(): it returns a copy, so later changes of the machine do not
// show in it.
QvMachine::ScheddCounts QvMachine::scheddCounts() const {
    ScheddCounts c;
    c.running = _schedd_running;
    c.pending = _schedd_pending;
    c.starting = _schedd_starting;
    c.idle = _schedd_idle;
    c.unexpanded = _schedd_unexpanded;
    c.held = _schedd_held;
    c.removed = _schedd_removed;
    c.remove_pending = _schedd_remove_pending;
    c.completed = _schedd_completed;
    c.not_run = _schedd_not_run;
    c.state = _schedd_state;
    c.total_jobs = _schedd_total_jobs;
    return c;
}
void QvMachine::set_keyboard_idle(int v) { store(_keyboard_idle, v, QV_VarKeyboardIdle); }
void QvMachine::set_tmp(int64_t v) { store(_tmp, v, QV_VarMachineTmp); }

void QvMachine::set_hierarchical_level_delay(double v) {
    // A negative delay is stored as 0, so -1.5 becomes 0 while 0.25 is kept.
    if (v < 0) v = 0;
    store(_hierarchical_level_delay, v, QV_VarMachineLevelDelay);
}

// Replaces the list, where append_step_list() and append_step() add to it. Duplicates are not
// filtered by any of the three, and no change bit is marked: the step list is no attribute in
// table().
void QvMachine::set_step_list(Element* e) {
    _step_list.clear();
    stringsOf(e, _step_list);
}

void QvMachine::append_step_list(Element* e) { stringsOf(e, _step_list); }

void QvMachine::append_step(const string& step) { _step_list.insert(step); }

// The trace needs D_FULLDEBUG as well as D_HEARTBEAT, which keeps a value that may be read often
// out of a log that asks for heartbeats alone.
HeartbeatStatus_t QvMachine::machineHeartbeatStatusValue() {
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is %d\n", __PRETTY_FUNCTION__, name().data(),
                 static_cast<int>(_heartbeat));
    return _heartbeat;
}

void QvMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t s) {
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_FULLDEBUG | D_HEARTBEAT, "%s: %s heartbeat state is set to  %d\n", __PRETTY_FUNCTION__, name().data(),
                 static_cast<int>(s));
    // Set without a change bit; table() lets the status travel on the heartbeat status route only.
    _heartbeat = s;
}

void QvMachine::setCurrentRunpolicy(QvRunpolicy* p) {
    // Resetting the holder to the pointer it already has could destroy the policy that is to be
    // kept. The test compares pointers, so a policy altered in place and set again marks no
    // change.
    if (p == _runpolicy.get()) return;
    _runpolicy.reset(p);
    setChangeBit(QV_VarMachineRunpolicy);
}

void QvMachine::refreshAdapterList(int v) { store(_refresh_adapter_list, v, QV_VarRefreshAdapterList); }

void QvMachine::refreshMachine(bool v) {
    // Clearing a request that is not set is no change and returns early. Setting it marks the bit
    // every time, so a repeated request is sent again even though the value is already true.
    if (!v && !_refresh_machine) return;
    _refresh_machine = v;
    setChangeBit(QV_VarMachineRefreshMachine);
}

void QvMachine::set_energy_aware_enabled(int v) {
    store(_energy_aware_enabled, v, QV_VarMachineEnergyAwareEnabled);
}
void QvMachine::set_ac_energy(double v) { store(_ac_energy, v, QV_VarMachineACEnergy); }
void QvMachine::set_ac_energy_accu(double v) { store(_ac_energy_accu, v, QV_VarMachineACEnergyAccu); }
void QvMachine::set_dc_energy_accu(double v) { store(_dc_energy_accu, v, QV_VarMachineDCEnergyAccu); }
void QvMachine::setS3PerDay(int v) { store(_s3_per_day, v, QV_VarMachineS3PerDay); }

void QvMachine::setS3TimeStamp(int64_t v) { store(_s3_time_stamp, v, QV_VarMachineS3TimeStamp); }

void QvMachine::set_startd_up_time(int v) { store(_startd_up_time, v, QV_VarMachineStartdUpTime); }
void QvMachine::set_dc_energy(double v) { store(_dc_energy, v, QV_VarMachineDCEnergy); }
void QvMachine::set_power_frequency(int v) { store(_power_frequency, v, QV_VarMachinePowerFrequency); }

void QvMachine::set_frequencies(const Vector<int>& v) {
    // An equal list returns early and leaves the change bit alone, unlike the feature and pool
    // lists, which mark it on each call.
    if (_frequencies == v) return;
    _frequencies = v;
    setChangeBit(QV_VarMachineFrequencies);
}

void QvMachine::set_rset_support_type(int v) { store(_rset_support_type, v, QV_VarRSetSupType); }
void QvMachine::set_smt_state(int v) { store(_smt_state, v, QV_VarSmtState); }
void QvMachine::set_smt_original_state(int v) { store(_smt_original_state, v, QV_VarSmtOriginalState); }
void QvMachine::set_startd_runs_here(int v) { store(_startd_runs_here, v, QV_VarStartdRunsHere); }

// The reference is taken under label, or under this function's name when label is null; the caller
// has to release it. Without an instance the result is null and there is nothing to release.
QvMachineGroupInstance* QvMachine::get_machine_group_instance(const char* label) {
    QvMachineGroupInstance* i = _group_instance.get();
    if (i != nullptr) i->get_ref(label ? label : __PRETTY_FUNCTION__);
    return i;
}

// Only stores the instance. The machine does not become a member until
// attach_machine_group_instance() is called.
void QvMachine::set_machine_group_instance(QvMachineGroupInstance* i) { _group_instance.reset(i); }

// The ports are shared by all machines of the process. They start at -1, and until one is set to a
// positive number queueOn() sends nothing through it.
std::atomic<int> QvMachine::schedd_stream_port{-1};
std::atomic<int> QvMachine::schedd_status_port{-1};
std::atomic<int> QvMachine::startd_stream_port{-1};

namespace {
int queueOn(std::mutex& lock, PortQueues& queues, int port, OutboundTransAction* t, Machine* m,
            const char* service = "schedd") {
    // There is nothing to queue or release for null, and 0 tells the caller that nothing was
    // queued.
    if (t == nullptr) return 0;
    MachineQueue* q = nullptr;
    if (port > 0) {
        // One lock serves the schedd, startd and status tables of a machine. It covers the lookup
        // and the creation of a missing queue, so two threads cannot both make one for the same
        // port.
        std::lock_guard<std::mutex> g(lock);
        // The queue is described by a function, so one is built only when the table has none for
        // this port.
        q = queues.get(port, [&] { return new MachineStreamQueue(service, port, AfInet, MachineQueue::QV_TOL); });
    }
    if (q == nullptr) {
        // Without a queue the transaction is still consumed: taking and dropping a reference
        // releases it unless someone else holds one. The caller must not touch it after a 0
        // without a reference of its own.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 0;
    }
    // Outside the lock, so a slow enqueue does not block other threads that look up queues of this
    // machine.
    return q->enQueue(t, m);
}
}  // namespace

int QvMachine::queueSchedd(OutboundTransAction* t) {
    return queueOn(schedd_queue_lock_, schedd_queues_, schedd_stream_port.load(), t, this);
}

// Uses the schedd's lock as well, but its own table and port, so a startd and a schedd on equal
// port numbers still get separate queues.
int QvMachine::queueStartd(OutboundTransAction* t) {
    return queueOn(schedd_queue_lock_, startd_queues_, startd_stream_port.load(), t, this, "startd");
}

int QvMachine::queueLocal(OutboundTransAction* t) {
    // The thread count is read once in the life of the process, at the first local transaction of
    // whichever machine comes first. It must be set before process() is used below, and a later
    // change of LOCAL_QUEUE_THREADS is not picked up here.
    static const bool sized = [] {
        LocalQueuePool::setProcessThreads(QvConfigReader::getInt("LOCAL_QUEUE_THREADS", 0));
        return true;
    }();
    (void)sized;
    return LocalQueuePool::process().enqueue(t, this);
}

int QvMachine::queueStatus(OutboundTransAction* t) {
    // Only a machine known to speak version 3 or later gets the status port. Version 2, or -1 for
    // unknown, takes the ordinary schedd stream instead. If the version is high enough but no
    // status port is set, the transaction is released and not sent over the stream.
    if (getLastKnownVersion() > 2)
        return queueOn(schedd_queue_lock_, schedd_status_queues_, schedd_status_port.load(), t, this);
    return queueSchedd(t);
}
