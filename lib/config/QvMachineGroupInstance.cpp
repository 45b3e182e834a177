/*
 * Holds an instance's settings and member names, and encodes either the whole record or, on a
 * report route, the name plus the attributes marked changed. Setters and member edits mark a bit
 * only when a value really changes; encode reads the bits without clearing them. Member edits
 * consult a count per canonical host key before walking the list.
 */
#include "config/QvMachineGroupInstance.h"

#include <atomic>

#include "config/QvMachine.h"
#include "config/QvRunpolicy.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "util/HostName.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvMachineGroupInstance>(QV_MachineGroupInstanceType);
    return true;
}();
std::atomic<bool> fail_next{false};
}  // namespace

QvMachineGroupInstance::~QvMachineGroupInstance() = default;

const AttributeTable& QvMachineGroupInstance::table() {
    static const AttributeTable t = AttributeTable::of<QvMachineGroupInstance, Context>(
        attr<&QvMachineGroupInstance::_name>(QV_VarMachineGroupInstanceName, "name"),
        attr<&QvMachineGroupInstance::_level>(QV_VarMachineGroupInstanceLevel, "level"),
        attr<&QvMachineGroupInstance::_members>(QV_VarMachineGroupInstanceMembers, "members"),
        attr<&QvMachineGroupInstance::_swap_space>(QV_VarMachineGroupInstanceSwapSpace, "swap_space"));
    return t;
}

void QvMachineGroupInstance::failNextEncode(bool on) { fail_next = on; }

int QvMachineGroupInstance::encode(QvStream& s) {
    // The exchange clears the flag as it reads it, so one request fails one encoding, on whichever
    // instance encodes next.
    if (fail_next.exchange(false)) return 0;
    if (!QvRunpolicy::isReportRoute(s)) return Context::encode(s);
    // The name always goes: the receiver files the instance by it.
    if (!route_variable(s, QV_VarMachineGroupInstanceName, __PRETTY_FUNCTION__)) return 0;
    for (int b = 0; b < _changebits.size(); ++b) {
        // Bit b stands for specOrigin + b + 1, so bit 0 is the first specification after the
        // origin. Marked bits with no table entry are skipped.
        auto spec = static_cast<QV_Specification>(specOrigin + b + 1);
        if (spec == QV_VarMachineGroupInstanceName || !_changebits.isSet(spec)) continue;
        if (table().find(spec) == nullptr) continue;
        if (!route_variable(s, spec, __PRETTY_FUNCTION__)) return 0;
    }
    return 1;
}

void QvMachineGroupInstance::set_name(const string& n) {
    if (_name == n) return;
    _name = n;
    setChangeBit(QV_VarMachineGroupInstanceName);
}

void QvMachineGroupInstance::set_level(const string& l) {
    if (_level == l) return;
    _level = l;
    setChangeBit(QV_VarMachineGroupInstanceLevel);
}

void QvMachineGroupInstance::set_swap_space(int64_t v) {
    if (_swap_space == v) return;
    _swap_space = v;
    setChangeBit(QV_VarMachineGroupInstanceSwapSpace);
}

int QvMachineGroupInstance::addMember(const QvMachine* m) { return m ? addMember(m->name()) : 0; }

int QvMachineGroupInstance::addMember(const string& name) {
    if (name.empty()) return 0;
    if (indexed_size_ != _members.size()) indexMembers();
    // Taken after any reindexing, which clears the map and would leave this reference dangling. A
    // new key starts at 0, so its first name skips the walk and makes it 1; a different name
    // sharing the key is compared with the members and makes it 2.
    int& same_key = member_keys_[std::string(canonicalHostKey(name).data())];
    if (same_key > 0)
        for (int i = 0; i < _members.size(); ++i)
            if (Machine::nameCompare(_members[i].data(), name.data()) == 0) return 0;
    _members.insert(name);
    ++same_key;
    ++indexed_size_;
    setChangeBit(QV_VarMachineGroupInstanceMembers);
    return 1;
}

void QvMachineGroupInstance::indexMembers() {
    indexed_size_ = _members.size();
    member_keys_.clear();
    for (int i = 0; i < _members.size(); ++i) ++member_keys_[std::string(canonicalHostKey(_members[i]).data())];
}

int QvMachineGroupInstance::verify_content() {
    // Unconditional, because the size test in addMember and delete_machine cannot notice a list of
    // equal length, such as three names replaced by three others.
    indexMembers();
    return Context::verify_content();
}

void QvMachineGroupInstance::setChangeBits() {
    _changebits.setAll();
    _changebits.clearChangeBit(QV_VarMachineGroupInstanceSwapSpace);
}

int QvMachineGroupInstance::delete_machine(const string& name) {
    if (indexed_size_ != _members.size()) indexMembers();
    auto key = member_keys_.find(std::string(canonicalHostKey(name).data()));
    if (key == member_keys_.end() || key->second <= 0) return 0;
    for (int i = 0; i < _members.size(); ++i)
        if (Machine::nameCompare(_members[i].data(), name.data()) == 0) {
            _members.remove(i);
            --indexed_size_;
            // With two members under one key the count drops to 1 and the entry stays; at 0 it
            // goes, so later lookups return early.
            if (--key->second == 0) member_keys_.erase(key);
            setChangeBit(QV_VarMachineGroupInstanceMembers);
            return 1;
        }
    return 0;
}

int QvMachineGroupInstance::delete_machine(const QvMachine* m) { return m ? delete_machine(m->name()) : 0; }

bool QvMachineGroupInstance::similar_machine_group_instance(const QvMachineGroupInstance* other) const {
    // Only the level decides, so two instances with empty levels match.
    return other != nullptr && other->_level == _level;
}
