#include "startd/DrainClassInboundTransaction.h"

DrainClassInboundTransaction::~DrainClassInboundTransaction() = default;

void DrainClassInboundTransaction::do_command() {}
