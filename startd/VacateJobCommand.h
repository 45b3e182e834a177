#pragma once
// 56 from the schedd: vacates the step, rebuilt from its terminated status
// file when the table does not hold it; answers 1, or -1 for an unknown step.
#include "startd/InboundStartd.h"
#include "util/String.h"

class VacateJobCommand : public InboundStartd {
public:
    VacateJobCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~VacateJobCommand() override;

    void do_command() override;

private:
    string sid;
};
