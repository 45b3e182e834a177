#include "startd/WzBlockFreeInboundTransaction.h"

WzBlockFreeInboundTransaction::~WzBlockFreeInboundTransaction() = default;

int WzBlockFreeInboundTransaction::commandFilter() { return 0; }

void WzBlockFreeInboundTransaction::do_command() {}
