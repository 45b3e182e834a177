#include "startd/StartdCkptUpdateInboundTransaction.h"

StartdCkptUpdateInboundTransaction::~StartdCkptUpdateInboundTransaction() = default;

void StartdCkptUpdateInboundTransaction::do_command() {}
