#include "job/JobIdChangeRmEvent.h"

JobIdChangeRmEvent::~JobIdChangeRmEvent() = default;
