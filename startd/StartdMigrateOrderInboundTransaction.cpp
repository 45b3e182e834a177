#include "startd/StartdMigrateOrderInboundTransaction.h"

StartdMigrateOrderInboundTransaction::~StartdMigrateOrderInboundTransaction() = default;

void StartdMigrateOrderInboundTransaction::do_command() {}
