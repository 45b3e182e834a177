/*
 * Ties each configuration object to the pass that made it and forwards the reading operations to
 * functions installed at run time. The installed set is shared by the process and copied out under
 * a mutex, so a reader function runs without that mutex held. An operation with no function
 * installed returns 0.
 */
#include "config/QvConfig.h"

#include <mutex>

#include "thread/LockTrace.h"
#include "config/QvMCluster.h"
#include "config/QvRawConfig.h"
#include "sdo/VectorRoute.h"

std::atomic<int> QvConfig::global_config_count{0};
std::atomic<bool> QvConfig::configurator_startup{false};
std::atomic<bool> QvConfig::configurator_force_parse{false};
QvCluster* QvConfig::this_cluster = nullptr;

namespace {

// A function-local static is built on first use, so installReaders also works from another file's
// static initialiser.
std::mutex& readersLock() {
    static std::mutex m;
    return m;
}

QvConfigReaders& installed() {
    static QvConfigReaders r;
    return r;
}

// Process-wide: the readers fill it under the configuration lock.
Vector<QvMCluster*>& mclusters() {
    // Allocated once and never deleted, so the list remains usable while other static objects are
    // being destroyed at exit.
    static Vector<QvMCluster*>* v = new Vector<QvMCluster*>(0, 5);
    return *v;
}

}  // namespace

QvConfig::QvConfig() : _config_count(global_config_count.load()) {}

QvConfig::QvConfig(const char* name) : ConfigContext(name), _config_count(global_config_count.load()) {}

QvConfig::~QvConfig() = default;

void QvConfig::installReaders(const QvConfigReaders& r) {
    std::lock_guard<std::mutex> g(readersLock());
    installed() = r;
}

QvConfigReaders QvConfig::readers() {
    std::lock_guard<std::mutex> g(readersLock());
    return installed();
}

bool QvConfig::isHybrid(QV_Type type) {
    QvConfigReaders r = readers();
    return r.isHybrid != nullptr && r.isHybrid(type);
}

// The element is released whatever do_insert returns, so the caller must not use it afterwards,
// even on failure.
int QvConfig::insert(QV_Specification s, Element* e) {
    int r = do_insert(s, e);
    if (e != nullptr) e->deallocate();
    return r;
}

int QvConfig::read() {
    QvConfigReaders r = readers();
    return r.read ? r.read(*this) : 0;
}

int QvConfig::refresh() {
    QvConfigReaders r = readers();
    return r.refresh ? r.refresh(*this) : 0;
}

int QvConfig::reInit() {
    QvConfigReaders r = readers();
    return r.reInit ? r.reInit(*this) : 0;
}

int QvConfig::runConfigurator() {
    QvConfigReaders r = readers();
    return r.runConfigurator ? r.runConfigurator(*this) : 0;
}

// An object made at count 3 stops being current once the global count is 4, unless setConfigCount
// moves it to 4.
bool QvConfig::isCurrent() {
    READ_LOCK(config_count_lock, "config_count_lock");
    bool current = _config_count == global_config_count.load();
    RELEASE_LOCK(config_count_lock, "config_count_lock");
    return current;
}

Vector<QvMCluster*>& QvConfig::multiclusterVector() { return mclusters(); }

Vector<QvMCluster*>& QvConfig::getMClusterVector() { return mclusters(); }

int QvConfig::configCount() {
    READ_LOCK(config_count_lock, "config_count_lock");
    int n = _config_count;
    RELEASE_LOCK(config_count_lock, "config_count_lock");
    return n;
}

void QvConfig::setConfigCount(int n) {
    WRITE_LOCK(config_count_lock, "config_count_lock");
    _config_count = n;
    RELEASE_LOCK(config_count_lock, "config_count_lock");
}
