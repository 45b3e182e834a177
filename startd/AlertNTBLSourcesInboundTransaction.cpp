#include "startd/AlertNTBLSourcesInboundTransaction.h"

AlertNTBLSourcesInboundTransaction::~AlertNTBLSourcesInboundTransaction() = default;

void AlertNTBLSourcesInboundTransaction::do_command() {}
