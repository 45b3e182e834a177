#include "startd/StatusUpdateInboundTransaction.h"

StatusUpdateInboundTransaction::~StatusUpdateInboundTransaction() = default;

void StatusUpdateInboundTransaction::do_command() {}
