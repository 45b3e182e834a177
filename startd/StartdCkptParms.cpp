#include "startd/StartdCkptParms.h"

StartdCkptParms::~StartdCkptParms() = default;
