#include "startd/OpenStreamInboundTransaction.h"

OpenStreamInboundTransaction::~OpenStreamInboundTransaction() = default;

void OpenStreamInboundTransaction::do_command() {}
