#pragma once
// A usage record: user and system time, memory, faults, I/O and context
// switches, in 64 bits. Travels as one vector of its eighteen values.
#include <sys/resource.h>

#include <cstdint>

#include "sdo/Context.h"
#include "util/Vector.h"

struct rusage64 {
    struct timeval64 {
        int64_t tv_sec;
        int64_t tv_usec;
        bool operator==(const timeval64&) const = default;
    };
    timeval64 ru_utime;
    timeval64 ru_stime;
    int64_t ru_maxrss;
    int64_t ru_ixrss;
    int64_t ru_idrss;
    int64_t ru_isrss;
    int64_t ru_minflt;
    int64_t ru_majflt;
    int64_t ru_nswap;
    int64_t ru_inblock;
    int64_t ru_oublock;
    int64_t ru_msgsnd;
    int64_t ru_msgrcv;
    int64_t ru_nsignals;
    int64_t ru_nvcsw;
    int64_t ru_nivcsw;

    bool operator==(const rusage64&) const = default;
};

class Rusage : public Context {
public:
    static constexpr int FieldCount = 18;

    Rusage() = default;
    ~Rusage() override;

    QV_Type sub_type() const override { return QV_RusageType; }
    const char* type_name() const override { return "Rusage"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // Zeroes every usage value; the checkpoint time stays.
    void clear() override { _usage = rusage64{}; }
    // CPU seconds used before the last restart from a checkpoint.
    int64_t ckptTime() const { return _ckpt_time; }
    void ckptTime(int64_t t) { _ckpt_time = t; }
    // Adds another record's values (times carry their microseconds).
    void accumUsage(const Rusage& other);
    void set(const struct rusage& r);

    rusage64& usage() { return _usage; }
    const rusage64& usage() const { return _usage; }
    bool operator==(const Rusage& o) const { return _usage == o._usage; }

    // The untagged form: the eighteen values as XDR hypers.
    int routeFastPath(QvStream& s) override;

private:
    Element* valuesElement() const;
    // The bytes of valuesElement()'s array, written without making it.
    int putValues(QvStream& s) const;
    // Decoding of the array straight into the values: 1, 0 on failure (an
    // array of another kind or length fails as valuesFromPeer does), -1 for
    // an element that is no array.
    int takeValues(QvStream& s, int code);
    int valuesFromPeer(Element* e);

    rusage64 _usage{};
    int64_t _ckpt_time = 0;
};

// Adds add into total (times carry their microseconds): 0, or -4 for a record
// with negative times, which adds nothing.
int update_rusage(rusage64* total, const rusage64* add);
