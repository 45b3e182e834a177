#include "startd/QueryJobInboundTransaction.h"

QueryJobInboundTransaction::~QueryJobInboundTransaction() = default;

void QueryJobInboundTransaction::do_command() {}
