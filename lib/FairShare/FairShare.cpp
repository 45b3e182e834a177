/*
 * Defines the process-wide fair-share settings with their starting values, and turns order numbers
 * into display names.
 */
#include "FairShare/FairShare.h"

std::atomic<bool> FairShare::isOn{false};
std::atomic<int> FairShare::fair_share_interval{168};
const char* const FairShare::fair_share_orders[2] = {"FAIR_SHARE_RESET", "FAIR_SHARE_RESTORE"};

const char* FairShare::orderName(int order) {
    return order >= 0 && order < 2 ? fair_share_orders[order] : "UNKNOWN";
}
