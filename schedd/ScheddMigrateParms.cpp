/*
 * Gives the order parameters their destructor, which only destroys the members.
 */
#include "schedd/ScheddMigrateParms.h"

ScheddMigrateParms::~ScheddMigrateParms() = default;
