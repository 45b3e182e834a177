#include "startd/SwitchTableFailureInboundTransaction.h"

SwitchTableFailureInboundTransaction::~SwitchTableFailureInboundTransaction() = default;

void SwitchTableFailureInboundTransaction::do_command() {}
