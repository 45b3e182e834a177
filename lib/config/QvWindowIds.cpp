#include "config/QvWindowIds.h"

#include <algorithm>

namespace {
// Read or write hold of the lock for one scope.
struct Hold {
    Hold(Semaphore& s, bool write) : s_(s) { write ? s_.p() : s_.pr(); }
    ~Hold() { s_.v(); }
    Semaphore& s_;
};
}  // namespace

QvWindowIds::QvWindowIds(const QvWindowIds& other) {
    QvWindowIds& o = const_cast<QvWindowIds&>(other);
    Hold h(o._lock, false);
    _ids = o._ids;
    _taken = o._taken;
    _bad = o._bad;
    _preempted = o._preempted;
    _shared = o._shared;
}

bool QvWindowIds::has(const std::vector<int>& v, int id) { return std::find(v.begin(), v.end(), id) != v.end(); }

// The taken and bad ids are kept sorted: a window search over many windows
// stays linear.
bool QvWindowIds::inSorted(const std::vector<int>& v, int id) { return std::binary_search(v.begin(), v.end(), id); }

void QvWindowIds::addSorted(std::vector<int>& v, int id) {
    auto at = std::lower_bound(v.begin(), v.end(), id);
    if (at == v.end() || *at != id) v.insert(at, id);
}

void QvWindowIds::getAvailableWidList(SimpleVector<int>& out) {
    Hold h(_lock, false);
    out.clear();
    for (int id : _ids)
        if (!inSorted(_taken, id) && !inSorted(_bad, id)) out.insert(id);
}

void QvWindowIds::getWidList(SimpleVector<int>& out) {
    Hold h(_lock, false);
    out.clear();
    for (int id : _ids) out.insert(id);
}

int QvWindowIds::count() {
    Hold h(_lock, false);
    return static_cast<int>(_ids.size());
}

int QvWindowIds::id(int i) {
    Hold h(_lock, false);
    if (i < 0 || i >= static_cast<int>(_ids.size())) return -1;
    return _ids[i];
}

int QvWindowIds::availableCount() {
    Hold h(_lock, false);
    int n = 0;
    for (int id : _ids)
        if (!inSorted(_taken, id) && !inSorted(_bad, id)) ++n;
    return n;
}

int QvWindowIds::badCount() {
    Hold h(_lock, false);
    return static_cast<int>(_bad.size());
}

void QvWindowIds::setIds(const std::vector<int>& ids) {
    Hold h(_lock, true);
    _ids = ids;
    auto gone = [&](int id) { return !has(_ids, id); };
    _taken.erase(std::remove_if(_taken.begin(), _taken.end(), gone), _taken.end());
    _bad.erase(std::remove_if(_bad.begin(), _bad.end(), gone), _bad.end());
    _preempted.erase(std::remove_if(_preempted.begin(), _preempted.end(), gone), _preempted.end());
    _shared.erase(std::remove_if(_shared.begin(), _shared.end(), gone), _shared.end());
}

int QvWindowIds::take() {
    Hold h(_lock, true);
    for (int id : _ids)
        if (!inSorted(_taken, id) && !inSorted(_bad, id)) {
            addSorted(_taken, id);
            return id;
        }
    return -1;
}

int QvWindowIds::takeId(int id) {
    Hold h(_lock, true);
    if (!has(_ids, id) || inSorted(_taken, id) || inSorted(_bad, id)) return 0;
    addSorted(_taken, id);
    return 1;
}

void QvWindowIds::release(int id) {
    Hold h(_lock, true);
    if (auto at = std::find(_shared.begin(), _shared.end(), id); at != _shared.end()) {
        _shared.erase(at);
        return;
    }
    _taken.erase(std::remove(_taken.begin(), _taken.end(), id), _taken.end());
    _preempted.erase(std::remove(_preempted.begin(), _preempted.end(), id), _preempted.end());
}

void QvWindowIds::markBad(int id) {
    Hold h(_lock, true);
    if (has(_ids, id)) addSorted(_bad, id);
    _preempted.erase(std::remove(_preempted.begin(), _preempted.end(), id), _preempted.end());
}

void QvWindowIds::resetBadWindows() {
    Hold h(_lock, true);
    _bad.clear();
}

void QvWindowIds::setAvailable(const std::vector<int>& available) {
    Hold h(_lock, true);
    _taken.clear();
    for (int id : _ids)
        if (!has(available, id) && !inSorted(_bad, id)) _taken.push_back(id);
    std::sort(_taken.begin(), _taken.end());
}

int QvWindowIds::markPreempted(int id) {
    Hold h(_lock, true);
    if (!inSorted(_taken, id) || inSorted(_bad, id)) return 0;
    if (!has(_preempted, id)) _preempted.push_back(id);
    return 1;
}

int QvWindowIds::takePreempted() {
    Hold h(_lock, true);
    if (_preempted.empty()) return -1;
    const int id = _preempted.front();
    _preempted.erase(_preempted.begin());
    _shared.push_back(id);
    return id;
}

int QvWindowIds::preemptedCount() {
    Hold h(_lock, false);
    return static_cast<int>(_preempted.size());
}

void QvWindowIds::clearPreempted() {
    Hold h(_lock, true);
    _preempted.clear();
}

int QvWindowIds::indexOf(int id) {
    Hold h(_lock, false);
    for (size_t i = 0; i < _ids.size(); ++i)
        if (_ids[i] == id) return static_cast<int>(i);
    return -1;
}
