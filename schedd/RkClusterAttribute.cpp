#include "schedd/RkClusterAttribute.h"

namespace {

void replace(Context*& slot, Context* m) {
    // The new reference is taken first: setting the object already held would otherwise drop what
    // may be its last reference before taking another.
    if (m != nullptr) m->get_ref(__PRETTY_FUNCTION__);
    if (slot != nullptr) slot->rel_ref(__PRETTY_FUNCTION__);
    slot = m;
}

}  // namespace

RkClusterAttribute::~RkClusterAttribute() {
    replace(cluster_job_map, nullptr);
    replace(cluster_cred_map, nullptr);
}

void RkClusterAttribute::clusterJobMap(Context* m) { replace(cluster_job_map, m); }
void RkClusterAttribute::clusterCredMap(Context* m) { replace(cluster_cred_map, m); }
