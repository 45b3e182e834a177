#include "startd/CkptOrderInboundTransaction.h"

CkptOrderInboundTransaction::~CkptOrderInboundTransaction() = default;
