#include "schedd/InboundRmTransAction.h"

#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"

int InboundRmTransAction::commandFilter() {
    QvNetProcess* p = dynamic_cast<QvNetProcess*>(NetProcess::theNetProcess);
    Machine* rm = p != nullptr ? p->resourceManagerMachine() : nullptr;
    if (rm == nullptr || machine == nullptr) return 1;
    return Machine::nameCompare(machine->name().c_str(), rm->name().c_str()) == 0 ? 0 : 1;
}
