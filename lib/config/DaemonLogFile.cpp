/*
 * Builds a file printer from a daemon's settings and makes it the default, which has to happen
 * before logLastRead so that its output reaches the new log.
 */
#include "config/DaemonLogFile.h"

#include <cstdint>
#include <cstdlib>

#include "config/QvConfigSource.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/dprintf.h"

bool installDaemonLogFile(const string& file, const string& mask, int max_size, int buffer_size, bool truncate) {
    if (file.empty()) return false;
    uint64_t flags = D_ALWAYS;
    // Base 0 reads 0x10 as 16 and 010 as 8; D_ALWAYS stays on whatever the mask holds.
    if (!mask.empty()) flags |= std::strtoull(mask.data(), nullptr, 0);
    auto* out = new PrinterToFile(file.data(), truncate ? "w" : "a");
    out->setMaxSize(max_size);
    Printer* p = new Printer(out, flags);
    p->setBufferSize(buffer_size);
    Printer::setDefPrinter(p);
    QvConfigSource::logLastRead();
    return true;
}
