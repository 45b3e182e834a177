/*
 * Keeps the state, messages, usages and energy figures of one status and carries them to disk and
 * over a stream. The setters for state, start time and messages change memory first and then save
 * to the attached StatusFile, so a failed save leaves the new value in place and shows only in the
 * return code. restoreStatus reads those records back, while the attribute table and routeFastPath
 * serve the stream. The dispatch usage is held by reference count, and every change of that
 * pointer goes through dispatchUsage.
 */
#include "job/Status.h"

#include "job/StatusFile.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/VectorRoute.h"

namespace {

// The initializer's side effect registers Status under its type number; the bool exists only to
// run it.
const bool installed = [] {
    TypeRegistry::install<Status>(QV_StatusType);
    return true;
}();

// Indexed by state_code, so the order must follow the enum: entry 11 is COMPLETED because
// STATE_COMPLETED is 11. The array is sized by StateCount, so a state added without a name would
// leave a null pointer here.
const char* const state_names[Status::StateCount] = {
    "IDLE",
    "PENDING",
    "READY",
    "SOME_RUNNING",
    "RUNNING",
    "SUSPENDED",
    "COMPLETE_PENDING",
    "REJECT_PENDING",
    "REMOVE_PENDING",
    "UNUSED_STATE_0",
    "VACATE_PENDING",
    "COMPLETED",
    "REJECTED",
    "REMOVED",
    "MACHINE_DOWN",
    "VACATED",
    "CANCELED",
    "UNINITIALIZED",
    "PREEMPTED",
    "PREEMPT_PENDING",
    "RESUME_PENDING",
    "MIGRATE_PENDING",
    "MIGRATE_RUNNING",
    "MIGRATE_PAUSED",
    "MIGRATE_TERMINATING",
};

// Routes a time as 64 bits whatever the size of time_t. The same call encodes and decodes, since t
// is written back after the route.
int routeTime(QvStream& s, time_t& t) {
    int64_t v = t;
    if (!s.route(v)) return 0;
    t = static_cast<time_t>(v);
    return 1;
}

// The enum is written back only after a successful route, so a failed one leaves it as it was.
template <class E>
int routeEnum(QvStream& s, E& e) {
    int v = static_cast<int>(e);
    if (!s.route(v)) return 0;
    e = static_cast<E>(v);
    return 1;
}

}  // namespace

Status::~Status() { dispatchUsage(nullptr); }

// Built once, on the first call, and shared by all Status objects. The dispatch usage is bound to
// a pair of methods instead of its field, so that an arriving object is type-checked and counted.
// The vacate count and the status file have no entry and stay with the local object.
const AttributeTable& Status::table() {
    static const AttributeTable t = AttributeTable::of<Status, Context>(
        attr<&Status::_state>(QV_VarStatusState, "state"),
        attr<&Status::_previous_state>(QV_VarStatusPreviousState, "previous_state"),
        attr<&Status::_exit_status>(QV_VarStatusExitStatus, "exit_status"),
        attr<&Status::_msg_level>(QV_VarStatusMsgLevel, "msg_level"),
        attr<&Status::_start_time>(QV_VarStatusStartTime, "start_time"),
        attr<&Status::_messages>(QV_VarStatusMessages, "messages"),
        attr<&Status::_from_failure_tx>(QV_VarStatusFromFailureTx, "from_failure_tx"),
        attr<&Status::_host_smt_state>(QV_VarStatusHostSmtState, "host_smt_state"),
        attr<&Status::_job_usage>(QV_VarStatusJobUsage, "job_usage"),
        attr<&Status::_starter_usage>(QV_VarStatusStarterUsage, "starter_usage"),
        attr<&Status::dispatchUsageElement, &Status::dispatchUsageFromPeer>(QV_VarStatusDispatchUsage,
                                                                             "dispatch_usage"),
        attr<&Status::_power>(QV_VarStatusPowerConsumption, "power_consumption"),
        attr<&Status::_prev_power>(QV_VarStatusPrevPowerConsumption, "prev_power_consumption"),
        attr<&Status::_gips>(QV_VarStatusHWGIPS, "hw_gips"),
        attr<&Status::_prev_gips>(QV_VarStatusPrevHWGIPS, "prev_hw_gips"),
        attr<&Status::_gbs>(QV_VarStatusHWGBS, "hw_gbs"),
        attr<&Status::_prev_gbs>(QV_VarStatusPrevHWGBS, "prev_hw_gbs"),
        attr<&Status::_cpi>(QV_VarStatusHWCPI, "hw_cpi"),
        attr<&Status::_prev_cpi>(QV_VarStatusPrevHWCPI, "prev_hw_cpi"),
        attr<&Status::_gflops>(QV_VarStatusHWGFLOPS, "hw_gflops"),
        attr<&Status::_prev_gflops>(QV_VarStatusPrevHWGFLOPS, "prev_hw_gflops"));
    return t;
}

const char* Status::stateName(state_code s) {
    const int i = static_cast<int>(s);
    return i >= 0 && i < StateCount ? state_names[i] : "UNKNOWN";
}

// Setting the same state again still shifts it: after RUNNING is set twice, both the state and the
// previous state read RUNNING.
int Status::state(state_code s) {
    _previous_state = _state;
    _state = s;
    if (!_status_file) return 0;
    return _status_file->save(StatusFile::STATE, static_cast<int>(s)) == StatusFile::STATUS_FILE_OK ? 0 : 2;
}

int Status::startTime(time_t t) {
    _start_time = t;
    if (!_status_file) return 0;
    return _status_file->save(StatusFile::START_TIME, static_cast<int64_t>(t)) == StatusFile::STATUS_FILE_OK ? 0 : 2;
}

// Works record by record and keeps what it has already read, so a failure at a later record
// returns with _state already restored. The previous state is not in the file and stays as it is.
int Status::restoreStatus() {
    if (!_status_file) return StatusFile::STATUS_FILE_FAILURE;
    int st = 0;
    int rc = _status_file->restore(StatusFile::STATE, st);
    if (rc != StatusFile::STATUS_FILE_OK) return rc;
    // A number outside the enum counts as a failure and never reaches _state.
    if (st < 0 || st >= StateCount) return StatusFile::STATUS_FILE_FAILURE;
    _state = static_cast<state_code>(st);
    // The others are written only when there is something to say.
    int level = 0;
    // For this record and the two after it only STATUS_FILE_FAILURE stops the restore; a missing
    // one is passed over.
    rc = _status_file->restore(StatusFile::MSG_LEVEL, level);
    if (rc == StatusFile::STATUS_FILE_FAILURE) return rc;
    string text;
    int trc = _status_file->restore(StatusFile::MESSAGE, text);
    if (trc == StatusFile::STATUS_FILE_FAILURE) return trc;
    if (trc == StatusFile::STATUS_FILE_OK) _messages.insert(text);
    // A level outside MSG_NONE to MSG_ERROR is ignored and the one in memory stays.
    if (rc == StatusFile::STATUS_FILE_OK && level >= MSG_NONE && level <= MSG_ERROR)
        _msg_level = static_cast<msg_level_code>(level);
    int64_t t = 0;
    rc = _status_file->restore(StatusFile::START_TIME, t);
    if (rc == StatusFile::STATUS_FILE_FAILURE) return rc;
    if (rc == StatusFile::STATUS_FILE_OK) _start_time = static_cast<time_t>(t);
    return 0;
}

// The pending states, such as COMPLETE_PENDING, do not count as ended, and neither does
// MACHINE_DOWN.
bool Status::isTerminated() const {
    switch (_state) {
    case STATE_COMPLETED:
    case STATE_REJECTED:
    case STATE_REMOVED:
    case STATE_VACATED:
    case STATE_CANCELED:
        return true;
    default:
        return false;
    }
}

bool Status::isPreemptable() const {
    return _state == STATE_RUNNING || _state == STATE_SOME_RUNNING || _state == STATE_READY;
}

// Raises the level but never lowers it: an INFO after an ERROR leaves MSG_ERROR, and that raised
// level is what the file gets.
int Status::setMessage(msg_level_code level, const string& text) {
    _messages.insert(text);
    if (level > _msg_level) _msg_level = level;
    if (!_status_file) return 0;
    if (_status_file->save(StatusFile::MESSAGE, text) != StatusFile::STATUS_FILE_OK ||
        _status_file->save(StatusFile::MSG_LEVEL, static_cast<int>(_msg_level)) != StatusFile::STATUS_FILE_OK)
        return 2;
    return 0;
}

const string* Status::firstMessage(int& cursor) const {
    cursor = 0;
    return nextMessage(cursor);
}

// The cursor is the index of the message to hand out next and stands still at the end, so further
// calls keep returning null. The pointer refers into _messages and must not be kept across a
// change of the list.
const string* Status::nextMessage(int& cursor) const {
    if (cursor < 0 || cursor >= _messages.size()) return nullptr;
    return &_messages[cursor++];
}

// The new reference is taken and the pointer swapped before the old reference is dropped, so the
// member never names an object that rel_ref may have destroyed.
void Status::dispatchUsage(DispatchUsage* d) {
    if (d == _dispatch_usage) return;
    if (d != nullptr) d->get_ref(__PRETTY_FUNCTION__);
    DispatchUsage* old = _dispatch_usage;
    _dispatch_usage = d;
    if (old != nullptr) old->rel_ref(__PRETTY_FUNCTION__);
}

// Null or an object of another type is refused with 0, and the current usage stays attached.
int Status::dispatchUsageFromPeer(Element* e) {
    DispatchUsage* d = dynamic_cast<DispatchUsage*>(e);
    if (d == nullptr) return 0;
    dispatchUsage(d);
    return 1;
}

// Afterwards both objects share one dispatch usage, each with its own reference. The vacate count
// and the attached status file are left alone, and nothing is saved.
void Status::update(Status& o) {
    if (&o == this) return;
    _state = o._state;
    _previous_state = o._previous_state;
    _exit_status = o._exit_status;
    _msg_level = o._msg_level;
    _start_time = o._start_time;
    _messages = o._messages;
    _from_failure_tx = o._from_failure_tx;
    _host_smt_state = o._host_smt_state;
    _job_usage.usage() = o._job_usage.usage();
    _starter_usage.usage() = o._starter_usage.usage();
    dispatchUsage(o._dispatch_usage);
    _power = o._power;
    _prev_power = o._prev_power;
    _gips = o._gips;
    _prev_gips = o._prev_gips;
    _gbs = o._gbs;
    _prev_gbs = o._prev_gbs;
    _cpi = o._cpi;
    _prev_cpi = o._prev_cpi;
    _gflops = o._gflops;
    _prev_gflops = o._prev_gflops;
}

void Status::setPowerConsumption(double v) {
    _prev_power = _power;
    _power = v;
}
void Status::setHWGIPS(double v) {
    _prev_gips = _gips;
    _gips = v;
}
void Status::setHWGBS(double v) {
    _prev_gbs = _gbs;
    _gbs = v;
}
void Status::setHWCPI(double v) {
    _prev_cpi = _cpi;
    _cpi = v;
}
void Status::setHWGFLOPS(double v) {
    _prev_gflops = _gflops;
    _gflops = v;
}

// The order of the calls is the wire format, so both ends must agree on it. A failure while
// decoding returns 0 with the earlier fields already overwritten.
int Status::routeFastPath(QvStream& s) {
    if (!routeEnum(s, _state) || !routeEnum(s, _previous_state) || !s.route(_exit_status) ||
        !routeEnum(s, _msg_level) || !routeTime(s, _start_time) || !route_vector(s, _messages) ||
        !s.route(_from_failure_tx) || !s.route(_host_smt_state) || !_job_usage.routeFastPath(s) ||
        !_starter_usage.routeFastPath(s))
        return 0;

    // When decoding, the peer's flag replaces this local value.
    int present = _dispatch_usage != nullptr ? 1 : 0;
    if (!s.route(present)) return 0;
    if (present) {
        // Decoding needs an object to fill. One that is already attached is reused, so its other
        // holders see the new values too.
        if (s.direction() == XDR_DECODE && _dispatch_usage == nullptr) {
            DispatchUsage* d = new DispatchUsage();
            dispatchUsage(d);
        }
        if (_dispatch_usage != nullptr && !_dispatch_usage->routeFastPath(s)) return 0;
    } else if (s.direction() == XDR_DECODE) {
        // The peer has no usage, so one left from earlier is detached.
        dispatchUsage(nullptr);
    }
    double* figures[] = {&_power, &_prev_power, &_gips, &_prev_gips, &_gbs,
                         &_prev_gbs, &_cpi, &_prev_cpi, &_gflops, &_prev_gflops};
    for (double* f : figures)
        if (!s.route(*f)) return 0;
    return 1;
}
