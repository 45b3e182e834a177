#include "util/PrinterObj.h"
// Everything of the base output object is inline; this keeps the vtable here.
