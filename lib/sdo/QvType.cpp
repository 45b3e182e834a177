#include "sdo/QvType.h"

const char* type_to_string(QV_Type type) {
    for (const QvTypeName& t : qv_type_names)
        if (t.value == type)
            return t.name;
    return "UNKNOWN_TYPE";
}
