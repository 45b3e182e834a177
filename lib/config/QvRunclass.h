#pragma once
// One job class of a machine's run policy: its limit, its starters in use,
// the steps running in it and its state flags. Setters store and mark the
// attribute only on a change; callers hold the machine's lock.
//
// On the startd's machine report routes (command 20) only the changed
// attributes travel (the list item's key names the class); on any other
// route the whole class does.
#include "config/ChangeBits.h"
#include "sdo/Context.h"
#include "util/String.h"
#include "util/Vector.h"

class QvRunpolicy;

class QvRunclass : public Context {
public:
    // Flag bits.
    static constexpr int RunclassDrain = 0x2;
    static constexpr int RunclassDefunct = 0x4;
    static constexpr int RunclassDrainPartially = 0x8;

    static constexpr QV_Specification specOrigin = QV_VarQvRunclassORIGIN;
    static constexpr QV_Specification specMax = static_cast<QV_Specification>(28100);

    QvRunclass() = default;
    QvRunclass(const char* name, QvRunpolicy* owner) : _name(name), _runpolicy(owner) {}
    ~QvRunclass() override;

    QV_Type sub_type() const override { return QV_RunclassType; }
    const char* type_name() const override { return "QvRunclass"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    Element* key() const;
    int matches(Element* e);
    int enableRoute() { return 1; }
    static Context* locate(Element&) { return nullptr; }
    static Context* allocate(Element&) { return nullptr; }

    int encode(QvStream& s) override;

    const string& name() const { return _name; }
    int max_jobs() const { return _max_jobs; }
    int starters_inuse() const { return _starters_inuse; }
    int dstg_starters_inuse() const { return _dstg_starters_inuse; }
    int flags() const { return _flags; }
    const Vector<string>& step_list() const { return _step_list; }
    QvRunpolicy* runpolicy() const { return _runpolicy; }
    void runpolicy(QvRunpolicy* p) { _runpolicy = p; }

    void set_max_jobs(int v);
    void set_starters_inuse(int v);
    void set_dstg_starters_inuse(int v);
    void set_flags(int v);
    void add_flags(int bits) { set_flags(_flags | bits); }
    void clear_flags(int bits) { set_flags(_flags & ~bits); }
    // Appends the ids and marks the step list.
    void append_steps(const Vector<string>& ids);
    void add_step(const string& id);
    void remove_step(const string& id);

    void setChangeBit(QV_Specification s) { _changebits.setChangeBit(s); }
    void setChangeBits() { _changebits.setAll(); }
    void resetChangeBits() { _changebits.resetChangeBits(); }
    ChangeBits& changeBits() { return _changebits; }
    void displayChangeBits();

private:
    string _name;
    int _max_jobs = -1;
    int _starters_inuse = 0;
    int _dstg_starters_inuse = 0;
    int _flags = 0;
    Vector<string> _step_list{0, 5};
    QvRunpolicy* _runpolicy = nullptr;  // not counted: the policy owns its classes
    ChangeBits _changebits{specOrigin, specMax};
};
