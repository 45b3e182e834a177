#include "startd/SuspendInboundTransaction.h"

SuspendInboundTransaction::~SuspendInboundTransaction() = default;

void SuspendInboundTransaction::do_command() {}
