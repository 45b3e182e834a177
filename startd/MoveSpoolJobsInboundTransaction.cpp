#include "startd/MoveSpoolJobsInboundTransaction.h"

MoveSpoolJobsInboundTransaction::~MoveSpoolJobsInboundTransaction() = default;

void MoveSpoolJobsInboundTransaction::do_command() {}
