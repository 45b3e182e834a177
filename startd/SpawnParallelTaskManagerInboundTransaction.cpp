#include "startd/SpawnParallelTaskManagerInboundTransaction.h"

SpawnParallelTaskManagerInboundTransaction::~SpawnParallelTaskManagerInboundTransaction() = default;

void SpawnParallelTaskManagerInboundTransaction::do_command() {}
