/*
 * Builds the integer and string elements that frame a list of data objects on the wire, recognises
 * the closing marker, and deals with numbers and item inserts that a list does not take.
 */
#include "sdo/ContextList.h"

#include <cstdio>
#include <cstdlib>


const char* const ENDOFCONTEXTLIST = ".end of context list.";

namespace ctxlist {

bool isEndMarker(QV_Type type, const Element& key) {
    if (type != QV_StringType) return false;
    string text;
    return key.to_string(text) == ENDOFCONTEXTLIST;
}

int routeInt(QvStream& s, int value) {
    Element* e = Element::allocate_int(value);
    const int r = e->route(s);
    e->deallocate();
    return r;
}

int routeEndMarker(QvStream& s) {
    Element* e = Element::allocate_string(ENDOFCONTEXTLIST);
    const int r = e->route(s);
    e->deallocate();
    return r;
}

// A failed number returns 0 before an element is made, so no value follows a missing number.
int routeFlagEntry(QvStream& s, QV_Specification spec, int value) {
    int number = spec;
    return s.route(number) && routeInt(s, value);
}

void insertRefused(QV_Specification spec, const char* where) {
    const char* name = specification_name(spec);
    if (*name != '\0') std::fprintf(stderr, "%s (%d) not recognized by %s\n", name, static_cast<int>(spec), where);
}

void itemsInserted() { std::abort(); }

}  // namespace ctxlist
