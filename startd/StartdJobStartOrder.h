#pragma once
// The start order as the startd decodes it: its delivery runs the local
// start of the step (LocalJobStartTransaction) on a queue of its own, and it
// keeps the machines to which the step asked for reusable connections until
// the local start hands them to the step.
#include <vector>

#include "job/JobStartOrder.h"

class QvMachine;
class StartdStep;

class StartdJobStartOrder : public JobStartOrder {
public:
    static constexpr QV_Specification QV_VarJobStartOrderJobMap = static_cast<QV_Specification>(111004);
    static constexpr QV_Specification QV_VarJobStartOrderCredMap = static_cast<QV_Specification>(111005);

    explicit StartdJobStartOrder(int arg = 0);
    ~StartdJobStartOrder() override;

    static JobStartOrder* allocStartdJobStartOrder(int arg);
    // Every start order the framework decodes is one of these.
    static void install();

    // The scale-across buffers decode onto the order's job; every other
    // attribute is the base's.
    int decode(QV_Specification spec, QvStream& s) override;
    void deliver(Semaphore* sem, int& status, HierarchicalCommunique& hc) override;
    void reUseConnections(QvMachine* machine) override;
    // The requests go with the step from now on; the order keeps none.
    void moveReusableStreamsList(StartdStep* step);
    const std::vector<QvMachine*>* reusableStreamsList() const { return reusable_streams_machlist; }

    // The startd port of the local cluster, for the reusable streams.
    static int startdPort();

private:
    std::vector<QvMachine*>* reusable_streams_machlist = nullptr;
};
