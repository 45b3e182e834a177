/*
 * Builds the dispatch data in one pass, after a check that leaves an already filled step
 * untouched.
 */
#include "job/SerialAssignment.h"

#include "config/QvMachine.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/Task.h"

int SerialAssignment::assign(Step& step, QvMachine& machine) {
    if (step.machineCount() != 0 || step.nodes().size() != 0) return 0;
    UiLink<QvMachine>* link = nullptr;
    step.machineStatus().insert_last(machine, link);
    Node* node = new Node;
    UiLink<QvMachine>* nl = nullptr;
    // The count is set only when addMachine returns a usage entry.
    if (NodeMachineUsage* u = node->addMachine(machine, nl)) u->count(1);
    node->addTask(new Task(Task::MASTER));
    step.addNode(node);
    step.totalTaskInstances(1);
    return 1;
}
