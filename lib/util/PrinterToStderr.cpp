/*
 * Lends stderr to PrinterToFile, which does not close it.
 */
#include "util/PrinterToStderr.h"

PrinterToStderr::PrinterToStderr() : PrinterToFile(stderr, "stderr") {}
