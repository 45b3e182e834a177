#include "startd/CkptUpdateInboundTransaction.h"

CkptUpdateInboundTransaction::~CkptUpdateInboundTransaction() = default;
