#include "startd/InboundStartd.h"

#include "fwork/ConnectionStream.h"
#include "startd/Startd.h"

InboundStartd::~InboundStartd() = default;

int InboundStartd::commandFilter() { return Startd::theStartd ? Startd::theStartd->shutting_down.load() : 0; }

bool InboundStartd::fromLocalRoot(int& pid) const {
    pid = -1;
    auto* c = dynamic_cast<ConnectionStream*>(stream);
    if (c == nullptr || !c->isLocal() || c->peerUid() != 0) return false;
    pid = static_cast<int>(c->peerPid());
    return pid > 0;
}
