/*
 * Collects log lines in a string that a test can read or empty. LogCapture installs a Printer
 * writing to a CaptureOutput and puts the earlier printer back when it ends; a mutex in the output
 * lets threads log while the test reads.
 */
#pragma once
// Makes a capturing printer the default one for the lifetime of the object.
#include <mutex>
#include <string>

#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "util/String.h"

class CaptureOutput : public PrinterObj {
public:
    int open(const char*) override { return 0; }
    int dprintfx(string* line) override {
        std::lock_guard<std::mutex> lk(m);
        text.append(line->data(), line->length());
        int n = line->length();
        // The line belongs to this output once passed in, so its length is read before it goes.
        delete line;
        return n;
    }
    int dcopy(const char*) override { return -1; }
    const char* getName() override { return "capture"; }

    std::string take() {
        std::lock_guard<std::mutex> lk(m);
        std::string s;
        // Reading and emptying happen under one lock, so no line logged in between is lost.
        s.swap(text);
        return s;
    }
    std::string peek() {
        std::lock_guard<std::mutex> lk(m);
        return text;
    }

private:
    std::mutex m;
    std::string text;
};

class LogCapture {
public:
    explicit LogCapture(uint64_t mask) : out(new CaptureOutput), previous(Printer::acquireDefPrinter()) {
        out->get_ref("LogCapture");
        Printer::setDefPrinter(new Printer(out, mask));
    }
    ~LogCapture() {
        // The earlier printer is the default again before the references to it and to out are
        // given up.
        Printer::setDefPrinter(previous);
        if (previous) previous->rel_ref("LogCapture");
        out->rel_ref("LogCapture");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string take() { return out->take(); }
    // What has been captured so far, left in place.
    std::string text() { return out->peek(); }

private:
    CaptureOutput* out;
    Printer* previous;
};
