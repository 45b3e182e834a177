#include "startd/FlushInboundTransaction.h"

FlushInboundTransaction::~FlushInboundTransaction() = default;

void FlushInboundTransaction::do_command() {}
