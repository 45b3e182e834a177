#pragma once
// 76: a user process of a running step hands its connection to the step's
// starter. The step id is read and the rest of the record skipped; the
// process gets the int 1, then the descriptor goes to the starter.
#include "startd/InboundUserCmd.h"
#include "util/String.h"

class PassOpenSocketCommand : public InboundUserCmd {
public:
    PassOpenSocketCommand(QvStream& stream, Machine* machine) : InboundUserCmd(stream, machine) {}
    ~PassOpenSocketCommand() override;

    void do_command() override;

    // Reads the step id and skips the rest of the record: false (logged)
    // when there is no id. Shared by the four hand-over commands.
    static bool readStepId(QvStream& stream, string& step_id);
    // The hand-over itself, through the starter table's owner check.
    static void handOver(QvStream& stream, string& step_id, int command);

private:
    string step_id;
};
