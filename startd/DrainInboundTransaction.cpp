#include "startd/DrainInboundTransaction.h"

DrainInboundTransaction::~DrainInboundTransaction() = default;

void DrainInboundTransaction::do_command() {}
