#include "startd/VerifyActiveInboundTransaction.h"

VerifyActiveInboundTransaction::~VerifyActiveInboundTransaction() = default;

void VerifyActiveInboundTransaction::do_command() {}
