#pragma once
#include "util/PrinterToFile.h"

// Output to standard output, named "stdout".
class PrinterToStdout : public PrinterToFile {
public:
    PrinterToStdout();
    int open(const char*) override { return 0; }  // always open
};
