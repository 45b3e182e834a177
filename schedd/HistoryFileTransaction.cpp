#include "schedd/HistoryFileTransaction.h"

#include "job/Step.h"

int HistoryFileTransaction::enableRoute(Element* e) {
    if (e == nullptr) return 0;
    Step* s = dynamic_cast<Step*>(e);
    if (s == nullptr) return 1;
    return s->id() == step_id ? 1 : 0;
}
