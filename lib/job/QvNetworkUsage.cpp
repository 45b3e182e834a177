#include "job/QvNetworkUsage.h"

QvNetworkUsage::~QvNetworkUsage() = default;
