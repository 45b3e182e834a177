#include "startd/StartdCkptOrderInboundTransaction.h"

StartdCkptOrderInboundTransaction::~StartdCkptOrderInboundTransaction() = default;

void StartdCkptOrderInboundTransaction::do_command() {}
