#include "startd/InboundStartd.h"

#include "startd/Startd.h"

InboundStartd::~InboundStartd() = default;

int InboundStartd::commandFilter() { return Startd::theStartd ? Startd::theStartd->shutting_down.load() : 0; }
