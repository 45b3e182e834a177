#include "job/Task.h"

#include "job/TaskInstance.h"

Task::~Task() {
    for (TaskInstance* ti : instances_) delete ti;
}
