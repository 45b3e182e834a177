#include "startd/SendJobStepInboundTransaction.h"

SendJobStepInboundTransaction::~SendJobStepInboundTransaction() = default;

void SendJobStepInboundTransaction::do_command() {}
