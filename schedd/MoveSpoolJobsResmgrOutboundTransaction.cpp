/*
 * Holds only the destructor; the header has the rest inline.
 */
#include "schedd/MoveSpoolJobsResmgrOutboundTransaction.h"

MoveSpoolJobsResmgrOutboundTransaction::~MoveSpoolJobsResmgrOutboundTransaction() = default;
