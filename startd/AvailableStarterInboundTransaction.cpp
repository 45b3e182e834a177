#include "startd/AvailableStarterInboundTransaction.h"

AvailableStarterInboundTransaction::~AvailableStarterInboundTransaction() = default;

void AvailableStarterInboundTransaction::do_command() {}
