/*
 * Defines the starter pointer as null, so startProxy returns null until one is installed.
 */
#include "schedd/GetDceProcess.h"

GetDceProcess::Starter GetDceProcess::starter = nullptr;
