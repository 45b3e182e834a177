#include "startd/NetworkTableInboundTransaction.h"

NetworkTableInboundTransaction::~NetworkTableInboundTransaction() = default;

void NetworkTableInboundTransaction::do_command() {}
