/*
 * Collects what is logged through the default printer in a string, and puts the previous printer
 * back when the object ends. The constructor acquires that printer before replacing it, so the
 * destructor can restore it and then release it.
 */
#pragma once
// Makes a capturing printer the default one while the object lives.
#include <mutex>
#include <string>

#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "util/String.h"

class CaptureLog {
    class Out : public PrinterObj {
    public:
        int open(const char*) override { return 0; }
        int dprintfx(string* line) override {
            // Guards the text against a text() call while another thread is logging.
            std::lock_guard<std::mutex> lk(m);
            text.append(line->data(), line->length());
            // The line is owned here and deleted, so its length is taken first.
            int n = line->length();
            delete line;
            return n;
        }
        int dcopy(const char*) override { return -1; }
        const char* getName() override { return "capture"; }
        std::mutex m;
        std::string text;
    };

public:
    explicit CaptureLog(uint64_t mask = D_ALWAYS) : out(new Out), previous(Printer::acquireDefPrinter()) {
        // A reference of its own, held until the destructor, because text() reads out directly.
        out->get_ref("CaptureLog");
        Printer::setDefPrinter(new Printer(out, mask));
    }
    ~CaptureLog() {
        Printer::setDefPrinter(previous);
        if (previous) previous->rel_ref("CaptureLog");
        out->rel_ref("CaptureLog");
    }
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;

    std::string text() {
        std::lock_guard<std::mutex> lk(out->m);
        return out->text;
    }

private:
    Out* out;
    Printer* previous;
};
