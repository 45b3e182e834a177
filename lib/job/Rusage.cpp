/*
 * Holds a process usage record, adds records together and moves them over a stream. The helper
 * fields numbers the eighteen values, and that one order serves the array form, the untagged form
 * and the summing loops. Seconds and microseconds are added by addTime because they need a carry;
 * the counters are added by index. The attribute table ties the array form to two pairs of
 * methods: one goes through an element, the other straight to and from the stream.
 */
#include "job/Rusage.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"

namespace {

// Runs during static initialisation, so the type is registered without an explicit call.
const bool installed = [] {
    TypeRegistry::install<Rusage>(QV_RusageType);
    return true;
}();

// The order is the wire order, so moving an entry breaks the exchange with peers. Indexes 0 to 3
// are the two times, and the summing loops rely on the counters starting at 4. i must lie in 0 to
// FieldCount - 1; it is not checked.
int64_t* fields(rusage64& u, int i) {
    int64_t* all[Rusage::FieldCount] = {
        &u.ru_utime.tv_sec, &u.ru_utime.tv_usec, &u.ru_stime.tv_sec, &u.ru_stime.tv_usec, &u.ru_maxrss,
        &u.ru_ixrss,        &u.ru_idrss,         &u.ru_isrss,        &u.ru_minflt,        &u.ru_majflt,
        &u.ru_nswap,        &u.ru_inblock,       &u.ru_oublock,      &u.ru_msgsnd,        &u.ru_msgrcv,
        &u.ru_nsignals,     &u.ru_nvcsw,         &u.ru_nivcsw,
    };
    return all[i];
}

// 1 s 700000 us plus 2 s 600000 us gives 3 s 1300000 us, which the carry turns into 4 s 300000 us.
// The division also handles sums of several seconds.
void addTime(rusage64::timeval64& to, const rusage64::timeval64& from) {
    to.tv_sec += from.tv_sec;
    to.tv_usec += from.tv_usec;
    if (to.tv_usec >= 1000000) {
        to.tv_sec += to.tv_usec / 1000000;
        to.tv_usec %= 1000000;
    }
}

}  // namespace

Rusage::~Rusage() = default;

const AttributeTable& Rusage::table() {
    static const AttributeTable t =
        AttributeTable::of<Rusage, Context>(attr<&Rusage::valuesElement, &Rusage::valuesFromPeer, &Rusage::putValues,
                                            &Rusage::takeValues>(QV_VarRusageValues, "values"));
    return t;
}

Element* Rusage::valuesElement() const {
    SimpleVector<int64_t> v(FieldCount, 5);
    // A copy, because fields needs a non-const record and this method is const.
    rusage64 u = _usage;
    for (int i = 0; i < FieldCount; ++i) v[i] = *fields(u, i);
    return ArrayElement::from(v);
}

int Rusage::putValues(QvStream& s) const {
    int64_t v[FieldCount];
    rusage64 u = _usage;
    for (int i = 0; i < FieldCount; ++i) v[i] = *fields(u, i);
    return attr_detail::putInt64Array(s, v, FieldCount);
}

// A code that is no array returns -1 before anything more is read from the stream. The count is
// compared with FieldCount before the values are read, since they go into a fixed buffer. _usage
// is written only once all of them have arrived.
int Rusage::takeValues(QvStream& s, int code) {
    if (code != QV_ArrayType) return -1;
    ElementDepthGuard depth;
    int item = 0, count = 0;
    // Any other array fails valuesFromPeer, and with it the decoding.
    if (!depth.ok() || !s.route(item) || !s.route(count) || item != QV_Int64Type || count != FieldCount) return 0;
    int64_t v[FieldCount];
    if (!s.takeInt64s(v, FieldCount)) return 0;
    for (int i = 0; i < FieldCount; ++i) *fields(_usage, i) = v[i];
    return 1;
}

// The size is checked before the first assignment, so an array of another length leaves the record
// as it was.
int Rusage::valuesFromPeer(Element* e) {
    Vector<int64_t> v(0, 5);
    if (!e->to_vector(v) || v.size() != FieldCount) return 0;
    for (int i = 0; i < FieldCount; ++i) *fields(_usage, i) = v[i];
    return 1;
}

void Rusage::accumUsage(const Rusage& other) {
    const rusage64& o = other._usage;
    addTime(_usage.ru_utime, o.ru_utime);
    addTime(_usage.ru_stime, o.ru_stime);
    rusage64 from = o;
    // Starts at 4 because addTime has already added the four time fields.
    for (int i = 4; i < FieldCount; ++i) *fields(_usage, i) += *fields(from, i);
}

// Overwrites all eighteen values rather than adding to them; the checkpoint time is not touched.
void Rusage::set(const struct rusage& r) {
    _usage.ru_utime = {r.ru_utime.tv_sec, r.ru_utime.tv_usec};
    _usage.ru_stime = {r.ru_stime.tv_sec, r.ru_stime.tv_usec};
    _usage.ru_maxrss = r.ru_maxrss;
    _usage.ru_ixrss = r.ru_ixrss;
    _usage.ru_idrss = r.ru_idrss;
    _usage.ru_isrss = r.ru_isrss;
    _usage.ru_minflt = r.ru_minflt;
    _usage.ru_majflt = r.ru_majflt;
    _usage.ru_nswap = r.ru_nswap;
    _usage.ru_inblock = r.ru_inblock;
    _usage.ru_oublock = r.ru_oublock;
    _usage.ru_msgsnd = r.ru_msgsnd;
    _usage.ru_msgrcv = r.ru_msgrcv;
    _usage.ru_nsignals = r.ru_nsignals;
    _usage.ru_nvcsw = r.ru_nvcsw;
    _usage.ru_nivcsw = r.ru_nivcsw;
}

// Routes in place, in either direction: a decoding that fails midway leaves the values already
// read in the record.
int Rusage::routeFastPath(QvStream& s) {
    for (int i = 0; i < FieldCount; ++i)
        if (!s.route(*fields(_usage, i))) return 0;
    return 1;
}

int update_rusage(rusage64* total, const rusage64* add) {
    // A null on either side gives the same -4 as a negative time, and all tests come before the
    // first addition, so total is unchanged on failure.
    if (total == nullptr || add == nullptr) return -4;
    // Negative times are no usage (a counter read that went wrong).
    if (add->ru_utime.tv_sec < 0 || add->ru_utime.tv_usec < 0 || add->ru_stime.tv_sec < 0 ||
        add->ru_stime.tv_usec < 0)
        return -4;
    addTime(total->ru_utime, add->ru_utime);
    addTime(total->ru_stime, add->ru_stime);
    rusage64 from = *add;
    for (int i = 4; i < Rusage::FieldCount; ++i) *fields(*total, i) += *fields(from, i);
    return 0;
}
