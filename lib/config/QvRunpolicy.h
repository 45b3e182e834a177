#pragma once
// The run policy of a machine: how many starters it runs, what START says,
// how many starters are in use, and its job classes. A reconfiguration
// builds a new policy that keeps the one it replaces until the startd has
// merged the running state into it. Setters store and mark the attribute
// only on a change; callers hold the machine's lock.
//
// On the startd's machine report routes (command 20) only the changed
// attributes travel, and the class list when a class changed; on any other
// route the whole policy does.
#include "config/ChangeBits.h"
#include "config/QvRunclass.h"
#include "sdo/ContextList.h"
#include "sdo/ContextRef.h"

class QvRunpolicy : public Context {
public:
    static constexpr QV_Specification specOrigin = QV_VarQvRunpolicyORIGIN;
    static constexpr QV_Specification specMax = static_cast<QV_Specification>(29100);

    QvRunpolicy() = default;
    ~QvRunpolicy() override;

    QV_Type sub_type() const override { return QV_RunpolicyType; }
    const char* type_name() const override { return "QvRunpolicy"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    int encode(QvStream& s) override;

    // Whether the stream carries a machine report from the startd (20 to
    // the central, resource or region manager).
    static bool isReportRoute(const QvStream& s);

    int max_starters() const { return _max_starters; }
    int max_dstg_starters() const { return _max_dstg_starters; }
    int prestarted_starters() const { return _prestarted_starters; }
    const string& start_expr() const { return _start; }
    int max_tasks() const { return _max_tasks; }
    int starters_inuse() const { return _starters_inuse; }
    int dstg_starters_inuse() const { return _dstg_starters_inuse; }

    void set_max_starters(int v);
    void set_max_dstg_starters(int v);
    void set_prestarted_starters(int v);
    void set_start_expr(const string& v);
    // The situation policy's expressions, in START's language; the startd
    // keeps them for itself (they are not reported).
    const string& suspend_expr() const { return _suspend; }
    const string& continue_expr() const { return _continue; }
    const string& vacate_expr() const { return _vacate; }
    const string& kill_expr() const { return _kill; }
    void suspend_expr(const string& v) { _suspend = v; }
    void continue_expr(const string& v) { _continue = v; }
    void vacate_expr(const string& v) { _vacate = v; }
    void kill_expr(const string& v) { _kill = v; }
    void set_max_tasks(int v);
    void set_starters_inuse(int v);
    void set_dstg_starters_inuse(int v);

    // The class of that name (exact), or null; no reference for the caller.
    QvRunclass* get_runclass(const string& name);
    // Appends a class (the policy takes a reference and becomes its owner).
    void add_runclass(QvRunclass* c);
    // Takes the class off the list (its reference goes).
    void remove_runclass(QvRunclass* c);
    ContextList<QvRunclass>& runclasses() { return _classes; }

    // The policy this one replaced, kept for the merge (one reference held).
    QvRunpolicy* previous() const { return _previous.get(); }
    void previous(QvRunpolicy* p) { _previous.reset(p); }

    // Every attribute of the policy and of its classes, or none.
    void setChangeBits();
    void resetChangeBits();
    void setChangeBit(QV_Specification s) { _changebits.setChangeBit(s); }
    ChangeBits& changeBits() { return _changebits; }
    bool classChanged();
    void displayChangeBits();

private:
    int _max_starters = 1;
    int _max_dstg_starters = 0;
    int _prestarted_starters = 0;
    string _start = "T";
    string _suspend = "F", _continue = "F", _vacate = "F", _kill = "F";
    int _max_tasks = -1;
    int _starters_inuse = 0;
    int _dstg_starters_inuse = 0;
    ContextList<QvRunclass> _classes;
    ContextRef<QvRunpolicy> _previous;
    ChangeBits _changebits{specOrigin, specMax};
};
