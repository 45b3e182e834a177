/*
 * Appends a flag word and a step count to what the framework job routes, and reads them back.
 * encode runs the job's encoding first; decode turns each value into an element and passes it to
 * insert, which stores it and gives the element up, while fetch builds fresh elements from the
 * same two fields.
 */
#include "schedd/RkJobStructure.h"

#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

int RkJobStructure::encode(QvStream& s) {
    const int rc = Job::encode(s);
    if (!rc || s.routeFlag() != SpoolRoute) return rc;
    // route_variable reports a failure itself (catalog 33/2).
    if (!route_variable(s, QV_VarJobScheddFlags, __PRETTY_FUNCTION__)) return 0;
    if (!route_variable(s, QV_VarJobMoveSpoolStepCount, __PRETTY_FUNCTION__)) return 0;
    return rc;
}

int RkJobStructure::decode(QV_Specification spec, QvStream& s) {
    if (spec != QV_VarJobScheddFlags && spec != QV_VarJobMoveSpoolStepCount) return Job::decode(spec, s);
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return 0;
    return insert(spec, e);
}

Element* RkJobStructure::fetch(QV_Specification spec) {
    Element* e;
    switch (spec) {
        case QV_VarJobScheddFlags:
            // The unsigned word travels as a signed 64-bit value and insert casts it back, so bit
            // 63 survives the trip.
            e = Element::allocate_int64(static_cast<int64_t>(schedd_flags));
            break;
        case QV_VarJobMoveSpoolStepCount:
            e = Element::allocate_int(movespool_step_count);
            break;
        default:
            e = Job::fetch(spec);
            break;
    }
    if (e == nullptr) {
        dprintfx(D_DISPLAY | D_CATALOG | D_FULLDEBUG, 33, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 "Quarv_schedd", __PRETTY_FUNCTION__, specification_name(spec), static_cast<long>(spec));
    }
    return e;
}

int RkJobStructure::insert(QV_Specification spec, Element* e) {
    if (spec == QV_VarJobScheddFlags) {
        int64_t v = 0;
        // A null or unconvertible element leaves the old flags in place, and the result is still
        // 1.
        if (e != nullptr && e->to_int64(v)) schedd_flags = static_cast<uint64_t>(v);
    } else if (spec == QV_VarJobMoveSpoolStepCount) {
        int v = 0;
        if (e != nullptr && e->to_int(v)) movespool_step_count = v;
    } else {
        Job::insert(spec, e);
        return 1;
    }
    // Only the two cases above release the element here; the other branch has returned after
    // handing it to Job::insert.
    if (e != nullptr) e->deallocate();
    return 1;
}

void RkJobStructure::incrementMoveSpoolStepCount() {
    ++movespool_step_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", __PRETTY_FUNCTION__, movespool_step_count);
}

void RkJobStructure::decrementMoveSpoolStepCount() {
    --movespool_step_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", __PRETTY_FUNCTION__, movespool_step_count);
}
