#include "sdo/QvSpecification.h"

const char* specification_name(QV_Specification spec) {
    // The table is in increasing order.
    const QvSpecificationName* lo = qv_specification_names;
    const QvSpecificationName* hi = lo + sizeof qv_specification_names / sizeof qv_specification_names[0];
    while (lo < hi) {
        const QvSpecificationName* mid = lo + (hi - lo) / 2;
        if (mid->value < spec)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo != qv_specification_names + sizeof qv_specification_names / sizeof qv_specification_names[0] &&
                   lo->value == spec
               ? lo->name
               : "";
}
