/*
 * Defines the destructor out of line; it adds no clean-up.
 */
#include "schedd/QvConfigSchedd.h"

QvConfigSchedd::~QvConfigSchedd() = default;
