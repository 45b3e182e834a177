#include "startd/HierarchicalStatusUpdateInboundTransaction.h"

HierarchicalStatusUpdateInboundTransaction::~HierarchicalStatusUpdateInboundTransaction() = default;

void HierarchicalStatusUpdateInboundTransaction::do_command() {}
