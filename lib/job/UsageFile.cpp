/*
 * Saves a dispatch usage as three typed records, the dispatch time and the resource usage of step
 * and starter, and loads them back. The usage object is attached from outside through
 * DispatchUsage, and both reading and writing return 2 without one. Values are stored as raw
 * memory images, so type and size are checked before a record is accepted.
 */
#include "job/UsageFile.h"

#include <cstring>

#include "job/DispatchUsage.h"
#include "job/StatusFile.h"
#include "util/dprintf.h"

namespace {

// The file kind in the header: "USAG".
constexpr uint32_t UsageKind = 0x47415355u;

std::string pack(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// Leaves v alone unless the key exists with the expected type and exactly sizeof v bytes.
template <class T>
bool unpack(const std::map<int, RecordFile::Record>& live, int key, RecordFile::value_type type, T& v) {
    auto it = live.find(key);
    if (it == live.end() || it->second.type != type || it->second.payload.size() != sizeof v) return false;
    memcpy(&v, it->second.payload.data(), sizeof v);
    return true;
}

}  // namespace

// _file is built from _file_name, so _file_name must stay declared before it. An invalid step id
// leaves the name empty and _usable false.
UsageFile::UsageFile(const string& dir, const string& step_id)
    : _file_name(StatusFile::validStepId(step_id) ? dir + "/" + Prefix + "." + step_id : string()),
      _usable(StatusFile::validStepId(step_id)),
      _file(_file_name.data(), UsageKind) {
    if (!_usable) dprintfx(D_ALWAYS, "UsageFile: step id \"%s\" cannot name a usage file.\n", step_id.data());
}

// A path given outright is not checked as a step id; _usable keeps its default of true.
UsageFile::UsageFile(const char* path) : _file_name(path), _file(_file_name.data(), UsageKind) {}

UsageFile::~UsageFile() {
    // Clears the link only if the usage still points here, so another file attached since then is
    // not detached.
    if (_dispatch_usage && _dispatch_usage->usageFile() == this) _dispatch_usage->usageFile(nullptr);
}

int UsageFile::fileExists() const { return _usable ? _file.exists() : 0; }

int UsageFile::fileWrite() {
    if (!_usable || !_dispatch_usage) return 2;
    const int64_t t = _dispatch_usage->dispatchTime();
    const rusage64 step = _dispatch_usage->stepRusage().usage();
    const rusage64 starter = _dispatch_usage->starterRusage().usage();
    std::vector<RecordFile::Record> recs = {
        {DISPATCH_TIME, RecordFile::RF_INT64, pack(&t, sizeof t)},
        {STEP_RUSAGE, RecordFile::RF_RUSAGE, pack(&step, sizeof step)},
        {STARTER_RUSAGE, RecordFile::RF_RUSAGE, pack(&starter, sizeof starter)},
    };
    return _file.save(recs, true) == RecordFile::RF_OK ? 0 : 2;
}

int UsageFile::fileRead() {
    if (!_usable || !_dispatch_usage) return 2;
    std::map<int, RecordFile::Record> live;
    if (_file.restoreAll(live) != RecordFile::RF_OK) return 2;
    if (live.empty()) return 3;
    // Decode into locals first: if one of the three records is missing or malformed, the attached
    // usage keeps its old values.
    int64_t t = 0;
    rusage64 step{}, starter{};
    if (!unpack(live, DISPATCH_TIME, RecordFile::RF_INT64, t) || !unpack(live, STEP_RUSAGE, RecordFile::RF_RUSAGE, step) ||
        !unpack(live, STARTER_RUSAGE, RecordFile::RF_RUSAGE, starter))
        return 2;
    _dispatch_usage->dispatchTime(static_cast<time_t>(t));
    _dispatch_usage->stepRusage().usage() = step;
    _dispatch_usage->starterRusage().usage() = starter;
    return 0;
}

int UsageFile::remove() {
    if (!_usable) return 2;
    return _file.remove() == RecordFile::RF_OK ? 0 : 2;
}
