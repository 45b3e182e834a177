/*
 * Gives a limit its display name and unit, and offers its values and labels as attributes. The
 * label list becomes an array indexed by resource number at compile time, so setLabels() needs
 * neither a search nor a length count. The labels follow type only when setLabels() runs, so code
 * that assigns type directly has to call it afterwards.
 */
#include "job/QvLimit.h"

#include <array>

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvLimit>(QV_LimitType);
    return true;
}();

struct Label {
    QvLimit::resource r;
    const char* name;
    const char* units;
};
constexpr Label labels[] = {
    {QvLimit::LIMIT_CPU, "cpu", "seconds"},          {QvLimit::LIMIT_FILE, "file", "bytes"},
    {QvLimit::LIMIT_DATA, "data", "bytes"},          {QvLimit::LIMIT_STACK, "stack", "bytes"},
    {QvLimit::LIMIT_CORE, "core", "bytes"},          {QvLimit::LIMIT_RSS, "rss", "bytes"},
    {QvLimit::LIMIT_AS, "as", "bytes"},              {QvLimit::LIMIT_NPROC, "nproc", ""},
    {QvLimit::LIMIT_MEMLOCK, "memlock", "bytes"},    {QvLimit::LIMIT_LOCKS, "locks", ""},
    {QvLimit::LIMIT_NOFILE, "nofile", ""},           {QvLimit::LIMIT_TASK_CPU, "job_cpu", "seconds"},
    {QvLimit::LIMIT_WALL_CLOCK, "wall_clock", "seconds"}, {QvLimit::LIMIT_CKPT_TIME, "ckpt_time", "seconds"},
};

// The labels by resource number with their lengths: every step's variables
// make fifteen limits, on the decoder's path too.
struct Known {
    const char* name = "";
    const char* units = "";
    int name_len = 0;
    int units_len = 0;
};
// Has to stay above the highest resource number, 19 at present, which the static_assert below
// checks.
constexpr int KnownCount = 32;
constexpr int length(const char* p) {
    int n = 0;
    while (p[n]) ++n;
    return n;
}
constexpr auto known = [] {
    // Numbers without a label, such as 7 to 9, keep the empty defaults.
    std::array<Known, KnownCount> k{};
    for (const Label& l : labels)
        k[static_cast<size_t>(l.r)] = Known{l.name, l.units, length(l.name), length(l.units)};
    return k;
}();
static_assert(QvLimit::LIMIT_CKPT_TIME < KnownCount);

}  // namespace

QvLimit::QvLimit(resource r) : type(r) { setLabels(); }

QvLimit::~QvLimit() = default;

ProcessLimit::~ProcessLimit() = default;

void QvLimit::setLabels() {
    const int r = static_cast<int>(type);
    // A number outside the array, such as -1 or 32, gets empty labels. The conditional yields a
    // temporary, which the reference keeps alive until the function ends.
    const Known& k = r >= 0 && r < KnownCount ? known[static_cast<size_t>(r)] : Known{};
    name.assign(k.name, k.name_len);
    units.assign(k.units, k.units_len);
}

void QvLimit::copyValues(const QvLimit& o) {
    type = o.type;
    hard = o.hard;
    soft = o.soft;
    // Derived again, not copied: a default-constructed o has empty labels, yet its copy gets "cpu"
    // and "seconds".
    setLabels();
}

const AttributeTable& QvLimit::table() {
    static const AttributeTable t = AttributeTable::of<QvLimit, Context>(
        attr<&QvLimit::hard>(QV_VarLimitHard, "hard"), attr<&QvLimit::soft>(QV_VarLimitSoft, "soft"),
        attr<&QvLimit::name>(QV_VarLimitName, "name"), attr<&QvLimit::units>(QV_VarLimitUnits, "units"));
    return t;
}
