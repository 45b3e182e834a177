#include "startd/ExtendWallClockLimitsInboundTransaction.h"

ExtendWallClockLimitsInboundTransaction::~ExtendWallClockLimitsInboundTransaction() = default;

void ExtendWallClockLimitsInboundTransaction::do_command() {}
