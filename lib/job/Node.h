#pragma once
// A node of a step: a group of tasks and the machines assigned to it, each
// with the node's usage of it (found by the machine's name).
#include "config/QvMachine.h"
#include "job/NodeMachineUsage.h"
#include "job/QvResourceReq.h"
#include "job/RefVector.h"
#include "job/Task.h"
#include "sdo/AttributedSetX.h"

#include <vector>


class Node : public Context {
public:
    typedef AttributedSetX<QvMachine, NodeMachineUsage> MachineSet;

    // The machine set does not look machines up: a receiver files the
    // machines it is sent by name.
    Node();
    ~Node() override;

    QV_Type sub_type() const override { return QV_NodeType; }
    const char* type_name() const override { return "Node"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // Its index is the key.
    Element* key() const;
    int matches(Element* e);
    // The running transaction may leave a node out (a trimmed job).
    int enableRoute() { return Context::transactionEnablesRoute(this); }

    int index() const { return _index; }
    void index(int i) { _index = i; }
    const string& name() const { return _name; }
    void name(const string& n) { _name = n; }
    // Tasks per machine.
    int initiatorCount(int = 0) const { return _initiators; }
    void setInitiatorCount(int n) { _initiators = n; }
    // How many machines the node may take (an assignment raises both).
    int minInstances() const { return _min_instances; }
    void minInstances(int n) { _min_instances = n; }
    int maxInstances() const { return _max_instances; }
    void maxInstances(int n) { _max_instances = n; }
    // The first task that is not the master task, or null.
    Task* getAnyNonMasterTask();

    // Assigns the machine (once) and gives its usage; the cursor is left at
    // the machine's link.
    NodeMachineUsage* addMachine(QvMachine& m, UiLink<QvMachine>*& link);
    // The machines in order: null at the end.
    QvMachine* getFirstMachine(UiLink<QvMachine>*& link);
    QvMachine* getNextMachine(UiLink<QvMachine>*& link);
    int machineCount() const { return _machines.count(); }
    // The usage of the machine at the cursor, or of m; null when none.
    NodeMachineUsage* machineUsage(UiLink<QvMachine>*& link);
    NodeMachineUsage* machineUsage(QvMachine& m, UiLink<QvMachine>*& link);
    MachineSet& machines() { return _machines; }

    // The node's tasks in order, routed with the node (entry 34005; the
    // form is in Task.h). addTask takes t over (its one reference).
    const std::vector<Task*>& tasks() const { return _tasks.items(); }
    void addTask(Task* t) { _tasks.append(t); }

    // The node's resource requirements (per node, not per task), routed
    // with the node as entries 52001 (names, string array) and 52002
    // (amounts, int64 array, one per name); a node without any writes
    // neither. A known name (case aside) takes the new amount.
    void addResourceReq(const String& name, int64_t amount);
    // The requirement of that name (case aside) in req: false when none.
    bool findResourceReq(const String& name, QvResourceReq& req) const;
    int resourceReqCount() const { return _req_names.size(); }
    const String& resourceName(int i) const { return _req_names[i]; }
    int64_t resourceAmount(int i) const { return _req_amounts[i]; }
    void clearResourceReqs() {
        _req_names.clear();
        _req_amounts.clear();
    }

private:
    Element* reqNamesElement() const;
    int reqNamesFromPeer(Element* e);
    Element* reqAmountsElement() const;
    int reqAmountsFromPeer(Element* e);
    Vector<String> _req_names{0, 5};
    Vector<int64_t> _req_amounts{0, 5};

    string _name;
    int _index = 0;
    int _initiators = 1;
    int _min_instances = 1;
    int _max_instances = 1;
    MachineSet _machines;
    RefVector<Task> _tasks;
    Element* tasksElement() const;
    int tasksFromPeer(Element* e) { return _tasks.fromElement(e); }
};
