#pragma once
// The part of a machine group that its machines share as reported by their
// startds: a generated name, the member machines, the release level and the
// swap space. Reference counted; changes are made under objectLock() and
// mark the attribute.
//
// On the startd's machine report routes (command 20) only the changed
// attributes travel; on any other route the whole instance does.
#include <string>
#include <unordered_map>

#include "config/ChangeBits.h"
#include "sdo/Context.h"
#include "util/String.h"
#include "util/Vector.h"

class QvMachine;

class QvMachineGroupInstance : public Context {
public:
    static constexpr QV_Specification specOrigin = QV_VarMachineGroupInstanceORIGIN;
    static constexpr QV_Specification specMax = static_cast<QV_Specification>(139100);

    QvMachineGroupInstance() = default;
    ~QvMachineGroupInstance() override;

    QV_Type sub_type() const override { return QV_MachineGroupInstanceType; }
    const char* type_name() const override { return "QvMachineGroupInstance"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    int encode(QvStream& s) override;
    // A decoded member list replaces the old one: the index follows it.
    int verify_content() override;

    const string& name() const { return _name; }
    void set_name(const string& n);
    const string& level() const { return _level; }
    void set_level(const string& l);
    int64_t swap_space() const { return _swap_space; }
    void set_swap_space(int64_t v);
    // Member machines by name; a name counts once.
    int addMember(const QvMachine* m);
    int addMember(const string& name);
    const Vector<string>& members() const { return _members; }
    int size() const { return _members.size(); }
    // 1 when a member of that name (nameCompare) left the instance.
    int delete_machine(const string& name);
    int delete_machine(const QvMachine* m);
    // Whether other has the settings this instance has: every attribute but
    // the name, the members and the per-machine swap space.
    bool similar_machine_group_instance(const QvMachineGroupInstance* other) const;

    // Every attribute but the swap space (a full report).
    void setChangeBits();
    void resetChangeBits() { _changebits.resetChangeBits(); }
    void setChangeBit(QV_Specification s) { _changebits.setChangeBit(s); }
    ChangeBits& changeBits() { return _changebits; }

    // Fault injection for tests: the next encoding fails.
    static void failNextEncode(bool on);

private:
    string _name;
    string _level;
    int64_t _swap_space = 0;
    Vector<string> _members{0, 5};
    ChangeBits _changebits{specOrigin, specMax};
    // How many members have each canonical host key: names nameCompare finds
    // equal share a key, so a key not here is a name not here, and a large
    // instance is not walked for every machine added to it.
    // A decode replaces the list (verify_content indexes it again); a list
    // of another size than the one indexed is indexed again too.
    std::unordered_map<std::string, int> member_keys_;
    int indexed_size_ = 0;
    void indexMembers();
};
