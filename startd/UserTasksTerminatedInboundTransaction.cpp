#include "startd/UserTasksTerminatedInboundTransaction.h"

UserTasksTerminatedInboundTransaction::~UserTasksTerminatedInboundTransaction() = default;

int UserTasksTerminatedInboundTransaction::commandFilter() { return 0; }

void UserTasksTerminatedInboundTransaction::do_command() {}
