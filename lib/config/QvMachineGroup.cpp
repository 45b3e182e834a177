/*
 * Keeps a group's machines by name and its instances in a list, both guarded by the group's one
 * lock. Machine references are taken and dropped by hand, while instances sit in ContextRef
 * entries. Instance lookups take the caller's reference before unlocking, so a concurrent delete
 * cannot free what they return. encode writes the base part and then the member list, which decode
 * feeds through addMember.
 */
#include "config/QvMachineGroup.h"

#include "config/QvMachineGroupInstance.h"
#include "sdo/ContextList.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvMachineGroup>(QV_MachineGroupType);
    return true;
}();
}  // namespace

QvMachineGroup::~QvMachineGroup() {
    // Gives back the references taken in addMember. No lock is taken, so no other thread may still
    // be using the group.
    for (auto& entry : _members)
        if (entry._value != nullptr) entry._value->rel_ref(__PRETTY_FUNCTION__);
    _members.clear();
}

int QvMachineGroup::addMember(QvMachine* m) {
    if (m == nullptr) return 0;
    WRITE_LOCK(_lock, _name.data());
    // A name already present yields 0 and no reference is taken. For a new one the reference comes
    // before the unlock, or a removeMember in between could drop a reference not yet counted.
    int added = _members.insert(m->name(), m, 0);
    if (added) m->get_ref(__PRETTY_FUNCTION__);
    RELEASE_LOCK(_lock, _name.data());
    return added;
}

int QvMachineGroup::removeMember(const string& name) {
    QvMachine* gone = nullptr;
    WRITE_LOCK(_lock, _name.data());
    if (QvMachine** m = _members.find(name)) {
        // Copied before the erase, since m points into the table's entry; the group's reference
        // passes to gone.
        gone = *m;
        _members.erase(name);
    }
    RELEASE_LOCK(_lock, _name.data());
    // Released outside the lock: the last reference may destroy the machine.
    if (gone != nullptr) gone->rel_ref(__PRETTY_FUNCTION__);
    return gone != nullptr ? 1 : 0;
}

int QvMachineGroup::memberCount() {
    READ_LOCK(_lock, _name.data());
    int n = static_cast<int>(_members.size());
    RELEASE_LOCK(_lock, _name.data());
    return n;
}

string QvMachineGroup::generateInstanceName() {
    string n(_name);
    n += ".";
    // The increment is atomic, so threads calling at once get different numbers without the
    // group's lock.
    n += ++_instance_seq;
    return n;
}

void QvMachineGroup::addInstance(QvMachineGroupInstance* i) {
    if (i == nullptr) return;
    WRITE_LOCK(_lock, _name.data());
    bool known = false;
    // Compared by address, not by name. Check and insertion share one write lock, so two threads
    // cannot both find the instance missing.
    for (auto& r : _instances) known = known || r.get() == i;
    if (!known) _instances.emplace_back(i);
    RELEASE_LOCK(_lock, _name.data());
}

QvMachineGroupInstance* QvMachineGroup::find_similar_machine_group_instance(const QvMachineGroupInstance* i) {
    if (i == nullptr) return nullptr;
    QvMachineGroupInstance* found = nullptr;
    READ_LOCK(_lock, _name.data());
    for (auto& r : _instances) {
        QvMachineGroupInstance* c = r.get();
        if (c == nullptr || c == i) continue;
        // Lock order is group first, then instance. The candidate's level can change under its own
        // lock alone, so the group's is not enough.
        READ_LOCK(c->objectLock(), c->name().data());
        bool same = c->similar_machine_group_instance(i);
        RELEASE_LOCK(c->objectLock(), c->name().data());
        if (same) {
            found = c;
            found->get_ref(__PRETTY_FUNCTION__);
            break;
        }
    }
    RELEASE_LOCK(_lock, _name.data());
    return found;
}

QvMachineGroupInstance* QvMachineGroup::get_machine_group_instance(const string& name) {
    QvMachineGroupInstance* found = nullptr;
    READ_LOCK(_lock, _name.data());
    for (auto& r : _instances)
        if (r.get() != nullptr && r->name() == name) {
            found = r.get();
            found->get_ref(__PRETTY_FUNCTION__);
            break;
        }
    RELEASE_LOCK(_lock, _name.data());
    return found;
}

int QvMachineGroup::delete_machine_group_instance(const string& name) {
    // The group's reference goes outside the lock: it may be the last.
    ContextRef<QvMachineGroupInstance> gone;
    WRITE_LOCK(_lock, _name.data());
    for (auto it = _instances.begin(); it != _instances.end(); ++it)
        if (it->get() != nullptr && (*it)->name() == name) {
            // Set before the erase destroys the list entry it reads from. Being declared ahead of
            // the lock, gone lets go only on return.
            gone.reset(it->get());
            _instances.erase(it);
            break;
        }
    RELEASE_LOCK(_lock, _name.data());
    return gone.get() != nullptr ? 1 : 0;
}

void QvMachineGroup::setAllMachineChangeBits() {
    READ_LOCK(_lock, _name.data());
    for (auto& entry : _members)
        if (entry._value != nullptr) entry._value->changeBits().setAll();
    RELEASE_LOCK(_lock, _name.data());
}

int QvMachineGroup::instanceCount() {
    READ_LOCK(_lock, _name.data());
    int n = static_cast<int>(_instances.size());
    RELEASE_LOCK(_lock, _name.data());
    return n;
}

int QvMachineGroup::encode(QvStream& s) {
    if (!QvConfig::encode(s)) return 0;
    // A list over the members for the walk: one reference each, none owned,
    // so the group's lock is not held while the machines are written.
    ContextList<QvMachine> members;
    members.notOwner();
    // A receiver finds or makes each member's record by its name.
    members.donotLocate();
    ContextList<QvMachine>::cursor_t cursor = nullptr;
    READ_LOCK(_lock, _name.data());
    for (auto& entry : _members)
        if (entry._value != nullptr) members.insert_last(entry._value, cursor);
    RELEASE_LOCK(_lock, _name.data());
    int number = QV_VarMachineGroupMembers;
    return s.route(number) && members.route(s);
}

int QvMachineGroup::decode(QV_Specification spec, QvStream& s) {
    if (spec != QV_VarMachineGroupMembers) return QvConfig::decode(spec, s);
    ContextList<QvMachine> members;
    Element* e = &members;
    if (!Element::route_decode(s, e)) return 0;
    ContextList<QvMachine>::cursor_t cursor = nullptr;
    // Adds without removing: members absent from the received list stay, and a 0 from addMember
    // for a known name is not an error.
    for (QvMachine* m = members.next(cursor); m != nullptr; m = members.next(cursor)) addMember(m);
    return 1;
}
