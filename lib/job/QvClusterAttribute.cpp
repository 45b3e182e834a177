/*
 * Owns the machine set from construction to destruction, and adds trace lines to the reference
 * counting it leaves to Context.
 */
#include "job/QvClusterAttribute.h"

#include "util/dprintf.h"

namespace {

bool traced() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MULTICLUSTER); }
}  // namespace

QvClusterAttribute::QvClusterAttribute() : _machines(new MachineSet()) {}

QvClusterAttribute::~QvClusterAttribute() { delete _machines; }

int QvClusterAttribute::get_ref(const char* label) {
    int n = Context::get_ref(label);
    if (traced())
        dprintfx(D_ALWAYS, "+REF(QVCLUSTERATTRIBUTE): count incremented to %d, label %s.\n", n,
                 label ? label : "NULL");
    return n;
}

// The logged count is worked out in advance: with 3 references held, the line says 2, and then
// Context releases one.
int QvClusterAttribute::rel_ref(const char* label) {
    // Traced before the release, which may destroy the object.
    if (traced())
        dprintfx(D_ALWAYS, "-REF(QVCLUSTERATTRIBUTE): count decremented to %d, label %s.\n", display_ref() - 1,
                 label ? label : "NULL");
    return Context::rel_ref(label);
}
