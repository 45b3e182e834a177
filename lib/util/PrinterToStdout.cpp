/*
 * Lends stdout to PrinterToFile, which does not close it.
 */
#include "util/PrinterToStdout.h"

PrinterToStdout::PrinterToStdout() : PrinterToFile(stdout, "stdout") {}
