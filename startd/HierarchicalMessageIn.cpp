/*
 * Handles an inbound message by doing nothing: do_command is empty.
 */
#include "startd/HierarchicalMessageIn.h"

HierarchicalMessageIn::~HierarchicalMessageIn() = default;

void HierarchicalMessageIn::do_command() {}
