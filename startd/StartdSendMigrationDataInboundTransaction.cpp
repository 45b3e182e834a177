#include "startd/StartdSendMigrationDataInboundTransaction.h"

StartdSendMigrationDataInboundTransaction::~StartdSendMigrationDataInboundTransaction() = default;

void StartdSendMigrationDataInboundTransaction::do_command() {}
