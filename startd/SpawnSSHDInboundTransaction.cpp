#include "startd/SpawnSSHDInboundTransaction.h"

SpawnSSHDInboundTransaction::~SpawnSSHDInboundTransaction() = default;

void SpawnSSHDInboundTransaction::do_command() {}
