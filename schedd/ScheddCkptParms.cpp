#include "schedd/ScheddCkptParms.h"

ScheddCkptParms::~ScheddCkptParms() = default;
