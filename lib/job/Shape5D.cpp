/*
 * Scans the text once, left to right, storing each dimension before checking the separator after
 * it.
 */
#include "job/Shape5D.h"

#include <cctype>

int parseDimension(const char* text, int dims[5], int conn[5]) {
    if (text == nullptr) return -1;
    int n = 0;
    const char* p = text;
    for (;;) {
        if (n == 5 || !std::isdigit(static_cast<unsigned char>(*p))) return -1;
        int v = 0, digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            // Six digits cap a value at 999999, so the int arithmetic cannot overflow.
            if (++digits > 6) return -1;
            v = v * 10 + (*p++ - '0');
        }
        int c = WZ3_MESH;
        if (*p == 't' || *p == 'T') {
            c = WZ3_TORUS;
            ++p;
        } else if (*p == 'm' || *p == 'M') {
            ++p;
        }
        dims[n] = v;
        conn[n] = c;
        ++n;
        if (*p == '\0') break;
        if (*p != 'x' && *p != 'X') return -1;
        ++p;
    }
    // One to three dimensions fail only here, after dims and conn were partly written.
    return n == 4 || n == 5 ? n : -1;
}
