/*
 * Defines the destructor of the abstract step sequence out of line.
 */
#include "job/JobStep.h"

JobStep::~JobStep() = default;
