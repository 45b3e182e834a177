#include "startd/SpawnSSHDInboundTransaction.h"

SpawnSSHDInboundTransaction::~SpawnSSHDInboundTransaction() = default;

// Its base reads the request and passes the number it came with (241).
void SpawnSSHDInboundTransaction::do_command() { SpawnMpichParallelTaskInboundTransaction::do_command(); }
