#pragma once
// What a step does with one of its network tables on one adapter, applied
// by StartdStep::traverseSwitchTables to every local table on every local
// adapter the table belongs to. A call answers nonzero to let the traversal
// go on and 0 to stop it there. The functors live on their caller's stack
// and are never deleted through the base.
#include "util/SimpleVector.h"
#include "util/String.h"

class QvAdapter;
class QvSwitchTable;
class Step;

class StepSwitchTableFunctor {
public:
    explicit StepSwitchTableFunctor(const string& name) : _name(name) {}
    virtual int operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) = 0;

    // The operation's name in messages (the caller's signature and a suffix).
    string _name;

protected:
    ~StepSwitchTableFunctor() = default;
};

// Loads the table; a refusal stops the traversal when the adapter requires
// all of its tables.
class LoadSWT : public StepSwitchTableFunctor {
public:
    explicit LoadSWT(const string& name) : StepSwitchTableFunctor(name) {}
    int operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) override;

    string _msg;
    // Index-aligned: each protocol seen and whether a table of it loaded.
    SimpleVector<string> seen_protocols{0, 5};
    SimpleVector<int> protocol_successfully_loaded{0, 5};
    int allSwitchTablesRequired = 1;
    int _status = 0;
};

// The functors whose failures are kept (the first one) while the traversal
// goes on.
class UnloadSWT : public StepSwitchTableFunctor {
public:
    explicit UnloadSWT(const string& name) : StepSwitchTableFunctor(name) {}
    int operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) override;
    string _msg;
    int rc = 0;
};

class PreemptSWT : public StepSwitchTableFunctor {
public:
    explicit PreemptSWT(const string& name) : StepSwitchTableFunctor(name) {}
    int operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) override;
    string _msg;
    int rc = 0;
};

class ConsumeSWT : public StepSwitchTableFunctor {
public:
    explicit ConsumeSWT(const string& name) : StepSwitchTableFunctor(name) {}
    int operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) override;
    string _msg;
    int rc = 0;
};

class FreeSWT : public StepSwitchTableFunctor {
public:
    explicit FreeSWT(const string& name) : StepSwitchTableFunctor(name) {}
    int operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) override;
    string _msg;
    int rc = 0;
};

// An enable failure is logged and the traversal goes on.
class EnableSWT : public StepSwitchTableFunctor {
public:
    explicit EnableSWT(const string& name) : StepSwitchTableFunctor(name) {}
    int operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) override;
    int rc = 0;
};

// A disable or check-for-disable failure is logged and stops the traversal.
class DisableSWT : public StepSwitchTableFunctor {
public:
    explicit DisableSWT(const string& name) : StepSwitchTableFunctor(name) {}
    int operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) override;
    int rc = 0;
};

class CheckForDisableSWT : public StepSwitchTableFunctor {
public:
    explicit CheckForDisableSWT(const string& name) : StepSwitchTableFunctor(name) {}
    int operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) override;
    int rc = 0;
};
