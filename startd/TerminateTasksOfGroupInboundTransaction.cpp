#include "startd/TerminateTasksOfGroupInboundTransaction.h"

TerminateTasksOfGroupInboundTransaction::~TerminateTasksOfGroupInboundTransaction() = default;

int TerminateTasksOfGroupInboundTransaction::commandFilter() { return 0; }

void TerminateTasksOfGroupInboundTransaction::do_command() {}
