#include "schedd/RkJob.h"

#include "sdo/TypeRegistry.h"

void RkJob::installCreator() { TypeRegistry::install(QV_JobType, &RkJob::createRkJob); }
