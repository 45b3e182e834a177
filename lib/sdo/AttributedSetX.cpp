/*
 * Helpers for the attributed set template that do not depend on its classes: key text, recognising
 * and writing the end marker, writing integers, and reporting failures.
 */
#include "sdo/AttributedSetX.h"

#include <cstdlib>

const char* const ENDOFATTRIBUTEDSETX = ".end of attributed list.";

namespace asx {

string keyText(const Element* key) {
    string text;
    if (key != nullptr) key->to_string(text);
    return text;
}

// Both type and text must match, so a key of another type that merely prints as the marker text is
// still a member.
bool isEndMarker(QV_Type type, const string& text) {
    return type == QV_StringType && text == ENDOFATTRIBUTEDSETX;
}

int routeInt(QvStream& s, int value) {
    Element* e = Element::allocate_int(value);
    int r = e->route(s);
    // Released before the result is returned, so a failed route does not leak the element.
    e->deallocate();
    return r;
}

int routeEndMarker(QvStream& s) {
    Element* e = Element::allocate_string(ENDOFATTRIBUTEDSETX);
    int r = e->route(s);
    e->deallocate();
    return r;
}

void lostAssociation(const char* where) {
    dprintfx(D_ALWAYS, "Calling abort() from %s:%d\n", where, 0);
    std::abort();
}

void fetchRefused(const char* where, QV_Specification spec) {
    dprintfx(D_DISPLAY | D_CATALOG | D_FULLDEBUG, 33, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(), where,
             specification_name(spec), static_cast<long>(spec));
    dprintfx(D_DISPLAY | D_CATALOG | D_FULLDEBUG, 33, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
             dprintf_command(), where, specification_name(spec), static_cast<long>(spec));
}

}  // namespace asx
