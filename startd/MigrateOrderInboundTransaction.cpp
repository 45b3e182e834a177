#include "startd/MigrateOrderInboundTransaction.h"

MigrateOrderInboundTransaction::~MigrateOrderInboundTransaction() = default;
