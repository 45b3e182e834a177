#include "startd/HierarchicalAcctUpdateInboundTransaction.h"

HierarchicalAcctUpdateInboundTransaction::~HierarchicalAcctUpdateInboundTransaction() = default;

void HierarchicalAcctUpdateInboundTransaction::do_command() {}
