#pragma once
#include "util/PrinterToFile.h"

// Output to standard error, named "stderr".
class PrinterToStderr : public PrinterToFile {
public:
    PrinterToStderr();
    int open(const char*) override { return 0; }  // never reopened
};
