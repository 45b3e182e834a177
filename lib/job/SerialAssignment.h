#pragma once
// The dispatch data of a serial step on one machine: the machine in the
// step's status set, one node with the machine at usage count 1, one task
// instance, the master task. The scheduler that places a step and the schedd
// that assigns one in its own mode share it, so both build the same step.
class QvMachine;
class Step;

class SerialAssignment {
public:
    // 1 when assigned; 0 when the step already holds machines or nodes
    // (its dispatch data is not rebuilt over an earlier one).
    static int assign(Step& step, QvMachine& machine);
};
