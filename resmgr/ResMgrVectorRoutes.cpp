// Vectors the daemon's interface returns whose items are no data objects:
// an energy tag travels in its own transactions' fields, never as a routed
// vector, so such a vector refuses to route (0) rather than leave the
// program without the routine its virtual route names.
#include "energy/QvEnergyTag.h"
#include "util/Vector.h"

template <>
int route_vector(QvStream&, Vector<QvEnergyTag*>&) {
    return 0;
}
