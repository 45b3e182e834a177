#include "startd/AdapterHeartbeatInboundTransaction.h"

AdapterHeartbeatInboundTransaction::~AdapterHeartbeatInboundTransaction() = default;

void AdapterHeartbeatInboundTransaction::do_command() {}
