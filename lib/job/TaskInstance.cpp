#include "job/TaskInstance.h"
