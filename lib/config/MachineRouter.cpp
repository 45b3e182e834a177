/*
 * Sends a chosen set of machines and machine groups over a stream and reads such a set back. The
 * choice is made with addHost and addMachineGroup, or is everything in the machine table when
 * _route_all is set, and enableRoute applies it unless the caller passes a filter. Both directions
 * use one order: the all flag, the machine count, a name and record per machine, the group count,
 * then a name and record per group. encode and decode must change together.
 */
#include "config/MachineRouter.h"

#include "config/MachineTable.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"

MachineRouter::MachineRouter() = default;

MachineRouter::~MachineRouter() {
    for (QvMachineGroup* g : _groups) g->rel_ref(__PRETTY_FUNCTION__);
    clearDecoded();
}

// The name lists run parallel to the record lists, so all four are emptied together.
void MachineRouter::clearDecoded() {
    for (Element* e : _decoded_machines) Element::discard(e);
    for (Element* e : _decoded_groups) Element::discard(e);
    _decoded_machines.clear();
    _decoded_groups.clear();
    _decoded_machine_names.clear();
    _decoded_group_names.clear();
}

void MachineRouter::addHost(const string& name) {
    for (int i = 0; i < _hosts.size(); ++i)
        if (_hosts[i] == name) return;
    _hosts.insert(name);
}

void MachineRouter::addMachineGroup(QvMachineGroup* g) {
    if (g == nullptr) return;
    for (QvMachineGroup* h : _groups)
        if (h == g) return;
    // The reference lasts until the destructor; a group added twice is held once, which matches
    // the single release there.
    g->get_ref(__PRETTY_FUNCTION__);
    _groups.push_back(g);
}

int MachineRouter::enableRoute(Element* e) const {
    if (e == nullptr) return 0;
    if (e->sub_type() == QV_MachineType) {
        if (_route_all) return 1;
        auto* m = dynamic_cast<QvMachine*>(e);
        if (m == nullptr) return 0;
        for (int i = 0; i < _hosts.size(); ++i)
            if (Machine::nameCompare(_hosts[i].data(), m->name().data()) == 0) return 1;
        return 0;
    }
    if (e->sub_type() == QV_MachineGroupType) {
        if (_route_all) return 1;
        for (QvMachineGroup* g : _groups)
            if (g == e) return 1;
        return 0;
    }
    // Elements of other types, such as those nested in a machine, are not restricted.
    return 1;
}

int MachineRouter::route_machines(QvStream& s, const std::function<int(Element*)>& filter) {
    if (s.xdrs()->x_op == XDR_DECODE) return decode(s);
    return encode(s, filter);
}

namespace {
// A machine's record from the table as a QvMachine with a reference, or null.
QvMachine* machineRecord(Machine* m) {
    auto* q = dynamic_cast<QvMachine*>(m);
    // A record of another type is of no use to the caller, so its reference is dropped here and
    // not leaked.
    if (q == nullptr && m != nullptr) m->rel_ref(__PRETTY_FUNCTION__);
    return q;
}
}  // namespace

int MachineRouter::encode(QvStream& s, const std::function<int(Element*)>& filter) {
    const char* fn = __PRETTY_FUNCTION__;
    // A given filter replaces enableRoute altogether. For machines it is called with the machine's
    // read lock held, so it must not try to take that lock for writing.
    auto selected = [&](Element* e) { return filter ? filter(e) : enableRoute(e); };

    std::vector<QvMachine*> candidates;
    if (_route_all) {
        MachineTable::traverse([&](Machine* m) {
            if (auto* q = dynamic_cast<QvMachine*>(m)) {
                q->get_ref(fn);
                candidates.push_back(q);
            }
        });
    } else {
        candidates.reserve(_hosts.size());
        // Names without a record are left out: 3 hosts of which 1 is unknown give at most 2
        // machines, and the count sent says so.
        for (int i = 0; i < _hosts.size(); ++i)
            if (QvMachine* q = machineRecord(MachineTable::find(_hosts[i].data()))) candidates.push_back(q);
    }

    // The count goes first, so the choice is made before anything is written;
    // each machine is looked at under its own lock, one at a time.
    std::vector<QvMachine*> chosen;
    chosen.reserve(candidates.size());
    for (QvMachine* q : candidates) {
        READ_LOCK(q->objectLock(), q->name().data());
        const int on = selected(q);
        RELEASE_LOCK(q->objectLock(), q->name().data());
        if (on) chosen.push_back(q);
        else q->rel_ref(fn);
    }

    int all = _route_all ? 1 : 0;
    int count = static_cast<int>(chosen.size());
    int ok = s.route(all) && s.route(count);
    // The loop runs on after a failure without writing, because each chosen machine still has a
    // reference to drop.
    for (QvMachine* q : chosen) {
        if (ok) {
            string name = q->name();
            READ_LOCK(q->objectLock(), q->name().data());
            ok = s.route(name) && q->route(s);
            RELEASE_LOCK(q->objectLock(), q->name().data());
        }
        q->rel_ref(fn);
    }
    if (!ok) return 0;

    std::vector<QvMachineGroup*> groups;
    groups.reserve(_groups.size());
    for (QvMachineGroup* g : _groups)
        if (selected(g)) groups.push_back(g);
    int group_count = static_cast<int>(groups.size());
    if (!s.route(group_count)) return 0;
    for (QvMachineGroup* g : groups) {
        string name = g->name();
        if (!s.route(name) || !g->route(s)) return 0;
    }
    return 1;
}

int MachineRouter::decode(QvStream& s) {
    clearDecoded();
    int all = 0;
    int count = 0;
    // A negative count is refused; a count of zero is valid and leads straight on to the groups.
    if (!s.route(all) || !s.route(count) || count < 0) return 0;
    _decoded_route_all = all != 0;
    for (int i = 0; i < count; ++i) {
        string name;
        if (!s.route(name)) return 0;
        _decoded_machine_names.push_back(name);
        // A record of the reader's own, never one of its machine table.
        Element* e = new QvMachine();
        // Stored before it is decoded, so clearDecoded() frees it even if the read fails halfway.
        // The check below also fails the read if the decoder put another object in e, since the
        // list would then hold the wrong one.
        _decoded_machines.push_back(e);
        if (!Element::route_decode(s, e) || e != _decoded_machines.back()) return 0;
    }
    int group_count = 0;
    if (!s.route(group_count) || group_count < 0) return 0;
    for (int i = 0; i < group_count; ++i) {
        string name;
        if (!s.route(name)) return 0;
        _decoded_group_names.push_back(name);
        Element* e = new QvMachineGroup(name.data());
        _decoded_groups.push_back(e);
        if (!Element::route_decode(s, e) || e != _decoded_groups.back()) return 0;
    }
    return 1;
}
