#pragma once
// An output object: where a printer's lines go. Reference counted; the
// printers that write through it hold references.
#include <cstdio>

#include "util/RefCount.h"

class string;

class PrinterObj : public RefCount {
public:
    ~PrinterObj() override = default;

    // Opens the output on the given path; 0 on success.
    virtual int open(const char* path) = 0;
    // Writes the line and takes ownership of it (it is deleted here).
    // Returns the characters written, negative on error.
    virtual int dprintfx(string* line) = 0;
    // Copies the file into the output; negative when no copy is made.
    virtual int dcopy(const char* file) = 0;
    virtual const char* getName() = 0;
    virtual FILE* get_fp() { return nullptr; }
    virtual void disablePrint() {}
    virtual void flushPrint() {}
};
