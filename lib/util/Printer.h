#pragma once
// A printer: a debug-flag mask over an output object. A line prints when its
// flags (D_CATALOG aside) meet the mask. The process has one default printer,
// which dprintfx writes to.
//
// A printer may also keep the most recent lines of every category in memory
// (the log buffer, a size in bytes; 0 = none); dumpLogsToFile writes them out.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "util/DebugFlags.h"
#include "util/RefCount.h"

class PrinterObj;
class string;

class Printer : public RefCount {
public:
    // Takes a reference on out (which may be null: the printer prints nothing).
    explicit Printer(PrinterObj* out = nullptr, uint64_t flags = D_ALWAYS);
    ~Printer() override;
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // The default printer, or null. The pointer is only good while nobody
    // replaces the default; acquireDefPrinter gives one with a reference.
    static Printer* defPrinter();
    // Installs p (null: none). The slot holds a reference on its printer, so
    // a printer installed without another holder goes when it is replaced;
    // a printer that is not on the heap must keep a reference of its own.
    static void setDefPrinter(Printer* p);
    // The default printer with a reference taken (release with rel_ref), or null.
    static Printer* acquireDefPrinter();
    // The same, but only when it would take a line of these flags;
    // haveDefault tells whether there is a default printer at all.
    static Printer* acquireDefPrinterFor(uint64_t lineFlags, bool& haveDefault);
    // Whether the default printer's mask has any bit of f (false without one).
    static bool defFlagIsSet(uint64_t f);

    uint64_t debugFlags() const { return flags.load(std::memory_order_relaxed); }
    void setDebugFlags(uint64_t f);
    bool flagIsSet(uint64_t f) const { return (debugFlags() & f) != 0; }

    // Opens the process catalog and names the program that messages start
    // with; 0 when the catalog is open, -1 when messages use their default texts.
    int catalog(const char* name, const char* program, int unused = 0);

    // Replaces the output object (the printer holds a reference on it).
    void setOutput(PrinterObj* out);
    PrinterObj* output() const { return out; }

    // True when a line of these flags would be printed or buffered.
    bool wants(uint64_t lineFlags) const;
    // Formats and writes one line; fmt is the final text (catalog already
    // resolved). A line longer than MaxLineLength keeps that many bytes and
    // ends in "... (N bytes)". Returns the characters written, 0 when
    // nothing was written.
    static constexpr int MaxLineLength = 64 * 1024;
    int vprint(uint64_t lineFlags, const char* fmt, va_list ap);
    int print(uint64_t lineFlags, const char* text);

    // Stops and resumes the output (lines are dropped while it is stopped).
    void disablePrint();
    void enablePrint();
    bool printEnabled() const { return enabled.load(); }

    // The log buffer a daemon's printer keeps unless its configuration says
    // otherwise.
    static constexpr int DefaultBufferSize = 64 * 1024;
    void setBufferSize(int bytes);
    int bufferSize() const { return bufferMax.load(); }
    // Appends the buffered lines to "<log file>.dump" and empties the buffer:
    // 0 done, -3 no log buffer, -4 the buffer is empty, -1 no file to write.
    int dumpLogsToFile();

    // Holds the printer's output, e.g. while its log file is worked on.
    void lock() { mtx.lock(); }
    void unlock() { mtx.unlock(); }

protected:
    // Writes whatever the printer puts before each line into out (room
    // bytes, room > 32) and answers its length (0: nothing, the default).
    virtual int prefix(char* out, int room);

private:
    // Buffers and writes one whole line (prefix included).
    int emit(uint64_t lineFlags, const char* text, size_t n);

    std::recursive_mutex mtx;  // output and output object changes
    PrinterObj* out = nullptr;
    std::atomic<uint64_t> flags;
    std::atomic<bool> enabled{true};
    std::atomic<int> bufferMax{0};
    // Apart from the output's lock: a line that is only buffered never
    // waits for another thread's write to the log.
    std::mutex bufferMtx;
    std::deque<std::string> buffer;
    long buffered = 0;  // bytes in buffer
};
