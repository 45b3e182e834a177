#include "startd/HierarchicalInboundTransaction.h"

HierarchicalInboundTransaction::~HierarchicalInboundTransaction() = default;
