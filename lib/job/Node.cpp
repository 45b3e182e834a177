/*
 * Keeps a step node's tasks, assigned machines and resource requirements, and maps them to
 * attributes. Requirements live in two parallel arrays, where index i of the names belongs to
 * index i of the amounts; they are sent as two separate attributes. Machines are walked with a
 * cursor owned by the caller, which also gives access to the usage stored beside each machine.
 */
#include "job/Node.h"

#include <strings.h>

#include "job/Task.h"
#include "sdo/ArrayElement.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<Node>(QV_NodeType);
    return true;
}();
}  // namespace

Node::Node() { _machines.locate = 0; }

Node::~Node() = default;

const AttributeTable& Node::table() {
    static const AttributeTable t = AttributeTable::of<Node, Context>(
        attr<&Node::_name>(QV_VarNodeName, "name"), attr<&Node::_index>(QV_VarNodeIndex, "index"),
        attr<&Node::_initiators>(QV_VarNodeInitiators, "initiators"),
        attr<&Node::_machines>(QV_VarNodeMachines, "machines"),
        attr<&Node::tasksElement, &Node::tasksFromPeer>(QV_VarNodeTasks, "tasks"),
        attr<&Node::reqNamesElement, &Node::reqNamesFromPeer>(QV_VarResourceReqNames, "resource_names"),
        attr<&Node::reqAmountsElement, &Node::reqAmountsFromPeer>(QV_VarResourceReqAmounts, "resource_amounts"));
    return t;
}

void Node::addResourceReq(const String& name, int64_t amount) {
    // Adding "Memory" with 100 and then "memory" with 200 leaves one entry, still spelled
    // "Memory", with the amount 200.
    for (int i = 0; i < _req_names.size(); ++i) {
        if (strcasecmp(_req_names[i].data(), name.data()) == 0) {
            _req_amounts[i] = amount;
            return;
        }
    }
    // Both arrays grow together; inserting into just one would pair later names with the wrong
    // amounts.
    _req_names.insert(name);
    _req_amounts.insert(amount);
}

bool Node::findResourceReq(const String& name, QvResourceReq& req) const {
    // The arrays are decoded separately and may differ in length, so the shorter one bounds the
    // search: with three names and two amounts, the third name is not found.
    for (int i = 0; i < _req_names.size() && i < _req_amounts.size(); ++i) {
        if (strcasecmp(_req_names[i].data(), name.data()) == 0) {
            req = QvResourceReq(_req_names[i], _req_amounts[i]);
            return true;
        }
    }
    return false;
}

// Null for an empty list, so that a node without requirements sends no entry.
Element* Node::reqNamesElement() const { return _req_names.size() == 0 ? nullptr : ArrayElement::from(_req_names); }
Element* Node::reqAmountsElement() const {
    return _req_amounts.size() == 0 ? nullptr : ArrayElement::from(_req_amounts);
}
// Gives 0 both for a null element and for one that does not convert to a vector.
int Node::reqNamesFromPeer(Element* e) { return e != nullptr && e->to_vector(_req_names) ? 1 : 0; }
int Node::reqAmountsFromPeer(Element* e) { return e != nullptr && e->to_vector(_req_amounts) ? 1 : 0; }

// The running transaction may leave a task out (a start order sends the
// master task to the root of its tree only). No entry at all for a node
// without tasks to send: its record keeps its old form.
Element* Node::tasksElement() const {
    ArrayElement* a = nullptr;
    for (Task* t : _tasks.items()) {
        if (!Context::transactionEnablesRoute(t)) continue;
        // Created at the first task that may be sent, so the result stays null if the transaction
        // holds back every one.
        if (a == nullptr) a = new ArrayElement(QV_ArrayType);
        a->append(t);
    }
    return a;
}

Element* Node::key() const { return Element::allocate_int(_index); }

int Node::matches(Element* e) {
    // A key that is null or does not convert to an integer matches no node, not even the one with
    // index 0.
    int i = 0;
    return e != nullptr && e->to_int(i) && i == _index ? 1 : 0;
}

NodeMachineUsage* Node::addMachine(QvMachine& m, UiLink<QvMachine>*& link) {
    // The insertion comes first because the usage is then looked up through the link it sets.
    _machines.insert_last(m, link);
    return _machines.attribute(m, link);
}

QvMachine* Node::getFirstMachine(UiLink<QvMachine>*& link) {
    // A null cursor makes next start from the beginning, whatever the caller's cursor held before.
    link = nullptr;
    return _machines.next(link);
}

QvMachine* Node::getNextMachine(UiLink<QvMachine>*& link) { return _machines.next(link); }

NodeMachineUsage* Node::machineUsage(UiLink<QvMachine>*& link) {
    // Covers a cursor that has not started or has run past the end, where there is no machine to
    // have a usage.
    if (link == nullptr || link->elem == nullptr) return nullptr;
    return _machines.attribute(link);
}

NodeMachineUsage* Node::machineUsage(QvMachine& m, UiLink<QvMachine>*& link) { return _machines.attribute(m, link); }

Task* Node::getAnyNonMasterTask() {
    for (Task* t : _tasks.items())
        if (t != nullptr && t->taskType() != Task::MASTER) return t;
    return nullptr;
}
