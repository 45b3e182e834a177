#include "startd/SpawnMpichParallelTaskInboundTransaction.h"

SpawnMpichParallelTaskInboundTransaction::~SpawnMpichParallelTaskInboundTransaction() = default;

void SpawnMpichParallelTaskInboundTransaction::do_command() {}
