#pragma once
// The one print function of the system.
//
//   dprintfx(flags, fmt, ...)                         plain line
//   dprintfx(flags | D_CATALOG, set, number, fmt, ...) catalog message: the text comes
//        from "quarv.cat" (set, number) when present, else fmt; positional %1$s work.
//
// The line goes to the default printer when its flags (D_CATALOG aside) meet the
// printer's mask. Without a default printer, lines under D_ALWAYS go to standard
// error and all others are dropped.
#include <cstdarg>
#include <cstdint>
#include "util/DebugFlags.h"

class string;

void dprintfx(uint64_t flags, ...);
// The same with the arguments after flags in a va_list.
void vdprintfx(uint64_t flags, va_list ap);

// Nonzero when the default printer's mask has any bit of flag.
int dprintf_flag_is_set(uint64_t flag);

// Formats into buf (replacing its text) as dprintfx would, catalog included,
// whatever any printer's mask; prints nothing. Returns the length.
int dprintfToBuf(string& buf, uint64_t flags, ...);

// The program name that messages start with ("%1$s: ...").
const char* dprintf_command();
void dprintf_set_command(const char* name);
