#include "startd/InboundUserCmd.h"

#include "startd/Startd.h"

InboundUserCmd::~InboundUserCmd() = default;

int InboundUserCmd::commandFilter() { return Startd::theStartd ? Startd::theStartd->shutting_down.load() : 0; }
