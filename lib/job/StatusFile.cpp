/*
 * Turns typed saves and restores into keyed byte records of one RecordFile. A save packs its value
 * and goes through put to writeRecord; a restore goes through get and unpacks the bytes. Both
 * paths first check that the object is usable and that valueType gives the key the type asked for.
 * The constructors settle the file name, and parseName reads the host and the two numbers back out
 * of it.
 */
#include "job/StatusFile.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/dprintf.h"

namespace {

// The file kind in the header: "STAT".
constexpr uint32_t StatusKind = 0x54415453u;

// A value is stored as its bytes in memory, so a record depends on the byte order and layout of
// the machine that wrote it.
std::string pack(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The size must match exactly: a 4-byte payload does not restore into an int64_t.
template <class T>
bool unpack(const std::string& s, T& v) {
    if (s.size() != sizeof v) return false;
    memcpy(&v, s.data(), sizeof v);
    return true;
}

}  // namespace

// The switch lists the exceptions and must come before the range test: START_TIME is 5 and would
// otherwise count as an int. A new fixed-length key that is not an int needs a case here. Key 50
// lies between the two ranges and gives 0.
uint32_t StatusFile::valueType(int key) {
    switch (key) {
    case ACCUM_USAGE:
    case STARTER_USAGE:
        return RecordFile::RF_RUSAGE;
    case START_TIME:
    case STEP_HARD_CPU_LIMIT:
    case STEP_SOFT_CPU_LIMIT:
    case DISPATCH_TIME:
        return RecordFile::RF_INT64;
    default:
        break;
    }
    if (key >= USERID && key <= OLDEST_QV_VERSION) return RecordFile::RF_INT;
    if (key >= MESSAGE && key <= NETWORK_TABLES) return RecordFile::RF_BYTES;
    return 0;
}

bool StatusFile::validStepId(const string& text) {
    if (text.empty() || text == "." || text == "..") return false;
    // strlen stops at the first NUL, so a length that differs from length() reveals one inside the
    // text.
    if (static_cast<int>(strlen(text.data())) != text.length()) return false;
    return text.find('/') < 0;
}

// Members are initialized in the order of their declaration, which must keep _file_name ahead of
// _file.
StatusFile::StatusFile(const string& step_id, const string& dir)
    : _file_name(validStepId(step_id) ? dir + "/" + Prefix + "." + step_id : string()),
      _usable(validStepId(step_id)),
      _file(_file_name.data(), StatusKind) {
    if (!_usable) dprintfx(D_ALWAYS, "StatusFile: step id \"%s\" cannot name a status file.\n", step_id.data());
    parseName();
}

StatusFile::StatusFile(const char* path) : _file_name(path), _file(_file_name.data(), StatusKind) { parseName(); }

// The members are set only after every check has passed, so a name that fails leaves all three at
// their defaults.
void StatusFile::parseName() {
    const std::string path(_file_name.data());
    const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const std::string prefix = std::string(Prefix) + ".";
    if (base.compare(0, prefix.size(), prefix) != 0) return;
    const std::string id = base.substr(prefix.size());
    const size_t last = id.rfind('.');
    // A dot at position 0 has to leave here, because last - 1 below would wrap around.
    if (last == std::string::npos || last == 0) return;
    // For the id "h.x.7.2", last is the dot before 2 and prev the one before 7, which gives host
    // "h.x", job 7 and step 2.
    const size_t prev = id.rfind('.', last - 1);
    if (prev == std::string::npos || prev == 0) return;
    const string job(id.substr(prev + 1, last - prev - 1).c_str());
    const string step(id.substr(last + 1).c_str());
    if (job.empty() || step.empty() || !job.isint() || !step.isint()) return;
    _schedd_host = id.substr(0, prev).c_str();
    _job_number = atoi(job.data());
    _step_number = atoi(step.data());
}

int StatusFile::create() {
    if (!_usable) return STATUS_FILE_FAILURE;
    return _file.create();
}

int StatusFile::put(status_data key, RecordFile::value_type type, std::string payload) {
    if (!_usable) return STATUS_FILE_FAILURE;
    if (valueType(key) != type) {
        dprintfx(D_ALWAYS, "StatusFile: record %d of %s saved with the wrong type.\n", static_cast<int>(key),
                 _file_name.data());
        return STATUS_FILE_FAILURE;
    }
    return writeRecord(RecordFile::Record{key, type, std::move(payload)});
}

int StatusFile::writeRecord(const RecordFile::Record& record) {
    return _file.save({record}) == RecordFile::RF_OK ? STATUS_FILE_OK : STATUS_FILE_FAILURE;
}

// Passes on RecordFile's own result, which the callers compare with return_code values. Unlike
// put, it does not log a wrong type.
int StatusFile::get(status_data key, RecordFile::value_type type, std::string& payload) {
    if (!_usable || valueType(key) != type) return STATUS_FILE_FAILURE;
    return _file.restore(key, type, payload);
}

int StatusFile::save(status_data key, int value) { return put(key, RecordFile::RF_INT, pack(&value, sizeof value)); }

int StatusFile::save(status_data key, int64_t value) {
    return put(key, RecordFile::RF_INT64, pack(&value, sizeof value));
}

int StatusFile::save(status_data key, const rusage64& value) {
    return put(key, RecordFile::RF_RUSAGE, pack(&value, sizeof value));
}

int StatusFile::save(status_data key, const string& value) {
    return put(key, RecordFile::RF_BYTES, pack(value.data(), static_cast<size_t>(value.length())));
}

int StatusFile::save(status_data key, const void* data, int length) {
    // Null data is accepted with length 0 and saves an empty record.
    if (length < 0 || (length > 0 && data == nullptr)) return STATUS_FILE_FAILURE;
    return put(key, RecordFile::RF_BYTES, pack(data, static_cast<size_t>(length)));
}

int StatusFile::restore(status_data key, int& value) {
    std::string p;
    int rc = get(key, RecordFile::RF_INT, p);
    if (rc != STATUS_FILE_OK) return rc;
    return unpack(p, value) ? STATUS_FILE_OK : STATUS_FILE_FAILURE;
}

int StatusFile::restore(status_data key, int64_t& value) {
    std::string p;
    int rc = get(key, RecordFile::RF_INT64, p);
    if (rc != STATUS_FILE_OK) return rc;
    return unpack(p, value) ? STATUS_FILE_OK : STATUS_FILE_FAILURE;
}

int StatusFile::restore(status_data key, rusage64& value) {
    std::string p;
    int rc = get(key, RecordFile::RF_RUSAGE, p);
    if (rc != STATUS_FILE_OK) return rc;
    return unpack(p, value) ? STATUS_FILE_OK : STATUS_FILE_FAILURE;
}

// The value is replaced only on success; a missing record leaves the caller's text as it was.
int StatusFile::restore(status_data key, string& value) {
    std::string p;
    int rc = get(key, RecordFile::RF_BYTES, p);
    if (rc == STATUS_FILE_OK) value = string(p.data(), static_cast<int>(p.size()));
    return rc;
}

int StatusFile::restore(status_data key, std::string& bytes) { return get(key, RecordFile::RF_BYTES, bytes); }

int StatusFile::fileExists() const { return _usable ? _file.exists() : 0; }

int StatusFile::remove() {
    if (!_usable) return STATUS_FILE_FAILURE;
    return _file.remove() == RecordFile::RF_OK ? STATUS_FILE_OK : STATUS_FILE_FAILURE;
}
