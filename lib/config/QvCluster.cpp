#include "config/QvCluster.h"

#include <strings.h>

#include "config/QvMCluster.h"
#include "config/QvRegion.h"
#include "sdo/TypeRegistry.h"
#include "sdo/VectorRoute.h"
#include "thread/LockTrace.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvCluster>(QV_ClusterType);
    return true;
}();
}  // namespace

// Code that holds a cluster without the routing header refers to this one;
// an optimised build may inline every use here and emit no copy of its own.
template int route_vector(QvStream&, Vector<QvRegion*>&);

QvCluster::~QvCluster() {
    setMCluster(nullptr);
    for (int i = 0; i < _regions.size(); ++i)
        if (_regions[i] != nullptr) _regions[i]->rel_ref(__PRETTY_FUNCTION__);
    _regions.clear();
}

QvMCluster* QvCluster::getMCluster(const char* label) {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    QvMCluster* m = _mcluster;
    if (m != nullptr) m->get_ref(label);
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return m;
}

void QvCluster::setMCluster(QvMCluster* m) {
    if (m != nullptr) m->get_ref(__PRETTY_FUNCTION__);
    WRITE_LOCK(_lock, __PRETTY_FUNCTION__);
    QvMCluster* old = _mcluster;
    _mcluster = m;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    if (old != nullptr) old->rel_ref(__PRETTY_FUNCTION__);
}

int QvCluster::isScaleAcrossMain() {
    if (!_scale_across) return 0;
    QvMCluster* m = getMCluster(__PRETTY_FUNCTION__);
    if (m == nullptr) return 0;
    int main = m->flagIsSet(QvMCluster::MCLUSTER_SCALE_ACROSS_MAIN) ? 1 : 0;
    m->rel_ref(__PRETTY_FUNCTION__);
    return main;
}

int QvCluster::isScaleAcrossLocal() {
    if (!_scale_across) return 0;
    QvMCluster* m = getMCluster(__PRETTY_FUNCTION__);
    if (m == nullptr) return 0;
    int local = m->flagIsSet(QvMCluster::MCLUSTER_SCALE_ACROSS_ALLOWED) &&
                        !m->flagIsSet(QvMCluster::MCLUSTER_SCALE_ACROSS_MAIN)
                    ? 1
                    : 0;
    m->rel_ref(__PRETTY_FUNCTION__);
    return local;
}

void QvCluster::requestRemoteCMContact(QvMCluster* target) {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    if (_mcluster != nullptr) _mcluster->requestRemoteCMContact(target);
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

QvRegion* QvCluster::getRegion(const string& name) {
    QvRegion* found = nullptr;
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    for (int i = 0; i < _regions.size() && found == nullptr; ++i) {
        QvRegion* r = _regions[i];
        if (r != nullptr && r->name() == name) found = r;
    }
    if (found != nullptr) found->get_ref(__PRETTY_FUNCTION__);
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return found;
}

void QvCluster::addRegion(QvRegion* r) {
    if (r == nullptr) return;
    r->get_ref(__PRETTY_FUNCTION__);
    WRITE_LOCK(_lock, __PRETTY_FUNCTION__);
    _regions.insert(r);
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

int QvCluster::regionCount() {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    int n = _regions.size();
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return n;
}

const char* const QvCluster::enforcedResourceNames[QvCluster::EnforcedResourceCount] = {
    "ConsumableCpus", "ConsumableMemory", "ConsumableVirtualMemory", "ConsumableLargePageMemory"};

int QvCluster::enforcesResource(const string& name) const {
    for (int i = 0; i < EnforcedResourceCount; ++i)
        if (strcasecmp(enforcedResourceNames[i], name.data()) == 0) return _enforce[i];
    return 0;
}

void QvCluster::enforceResource(const string& name, int on) {
    for (int i = 0; i < EnforcedResourceCount; ++i)
        if (strcasecmp(enforcedResourceNames[i], name.data()) == 0) _enforce[i] = on ? 1 : 0;
}
