// Operations whose bodies come with their own files; until then they do
// nothing, as a node without those daemons would.
#include "master/Master.h"

