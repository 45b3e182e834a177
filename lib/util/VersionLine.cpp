/*
 * Prints the version line through dprintfx, either on the current default printer or on a standard
 * output one installed for that single call.
 */
#include "util/VersionLine.h"

#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToStdout.h"
#include "util/dprintf.h"

const char* VersionLine::buildDate() { return __DATE__; }

void VersionLine::printHere(const char* program_base) {
    dprintfx(D_CATALOG | D_ALWAYS | D_DISPLAY, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program_base, ReleaseText,
             BuildId, buildDate(), BuildPlatform, ProtocolVersion);
}

void VersionLine::print(const char* program_base) {
    Printer* previous = Printer::defPrinter();
    // Held across the swap and released once previous is the default again.
    if (previous) previous->get_ref(nullptr);
    Printer::setDefPrinter(new Printer(new PrinterToStdout, D_ALWAYS));
    printHere(program_base);
    Printer::setDefPrinter(previous);
    if (previous) previous->rel_ref(nullptr);
}
