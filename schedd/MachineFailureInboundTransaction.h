#pragma once
// The central manager's word that machines of a step failed: their live
// statuses go down and the state machine handles the last one changed.
#include <vector>

#include "job/Status.h"
#include "schedd/InboundCmTransAction.h"
#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/Vector.h"

class QvMachine;
class RkStep;
class ScheddStep;

class MachineFailureInboundTransaction : public InboundCmTransAction {
public:
    MachineFailureInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~MachineFailureInboundTransaction() override;
    void do_command() override;
    // Any sender on the main cluster of a scale-across setup.
    int commandFilter() override;

protected:
    // Sends the answer; nonzero when it went out.
    virtual int sendAnswer(int ack) { return send_ack(ack); }

private:
    // Under the step lock: 1 marked, -2 nothing to mark, -1 a machine
    // without a status of the step.
    int updateStatusObjects();
    void undo();

    string sid;
    ScheddStep* ss = nullptr;
    RkStep* step = nullptr;
    QvMachine* first_rk = nullptr;
    Vector<string> failed_machs{0, 5};
    SimpleVector<Status*> changed_status{0, 5};
    // What each changed status was, to take the change back.
    std::vector<Status*> saved_;
};
