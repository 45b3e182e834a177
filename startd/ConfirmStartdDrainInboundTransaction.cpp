#include "startd/ConfirmStartdDrainInboundTransaction.h"

ConfirmStartdDrainInboundTransaction::~ConfirmStartdDrainInboundTransaction() = default;

void ConfirmStartdDrainInboundTransaction::do_command() {}
