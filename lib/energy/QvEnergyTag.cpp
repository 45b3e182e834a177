/*
 * Converts an energy tag between its standard C++ members, the attribute form it travels in, and
 * text. The attribute table reaches the strings and lists through getter and setter templates that
 * copy by way of the library's own String and Vector types. Rows are spread over five lists;
 * addFrequency extends them together, and rows() bounds the loops that print them.
 */
#include "energy/QvEnergyTag.h"

#include <algorithm>
#include <cstdio>

#include "sdo/ArrayElement.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvEnergyTag>(QV_EnergyTagType);
    return true;
}();
}  // namespace

QvEnergyTag::~QvEnergyTag() = default;

// The member pointer is a template argument, so one body serves every text attribute. The copy
// goes through c_str() and therefore ends at the first NUL.
template <std::string QvEnergyTag::*M>
Element* QvEnergyTag::getText() const {
    return Element::allocate_string(string((this->*M).c_str()));
}

// Decodes into a temporary first, so a failed decode returns 0 and leaves the member as it was.
template <std::string QvEnergyTag::*M>
int QvEnergyTag::setText(Element* e) {
    string v;
    if (!attr_detail::Field<String>::set(v, e)) return 0;
    (this->*M).assign(v.data(), static_cast<size_t>(v.length()));
    return 1;
}

template <class T, std::vector<T> QvEnergyTag::*M>
Element* QvEnergyTag::getList() const {
    Vector<T> v(0, 5);
    for (const T& x : this->*M) v.insert(x);
    return attr_detail::Field<Vector<T>>::get(v);
}

// Replaces the whole list, and only after the element has decoded; on failure the old values
// remain.
template <class T, std::vector<T> QvEnergyTag::*M>
int QvEnergyTag::setList(Element* e) {
    Vector<T> v(0, 5);
    if (!attr_detail::Field<Vector<T>>::set(v, e)) return 0;
    (this->*M).clear();
    for (int i = 0; i < v.size(); ++i) (this->*M).push_back(v[i]);
    return 1;
}

const AttributeTable& QvEnergyTag::table() {
    using T = QvEnergyTag;
    // userId and lastUsedTime bind directly, while the standard strings and vectors need a getter
    // and setter pair. The table is built once, on the first call.
    static const AttributeTable t = AttributeTable::of<T, Context>(
        attr<&T::getText<&T::tagName>, &T::setText<&T::tagName>>(QV_VarEnergyTagName, "name"),
        attr<&T::userId>(QV_VarEnergyTagUserId, "user_id"),
        attr<&T::getText<&T::jobStepId>, &T::setText<&T::jobStepId>>(QV_VarEnergyTagJobStepId, "job_step_id"),
        attr<&T::getText<&T::userName>, &T::setText<&T::userName>>(QV_VarEnergyTagUserName, "user_name"),
        attr<&T::lastUsedTime>(QV_VarEnergyTagLastUsedTime, "last_used_time"),
        attr<&T::getList<int, &T::frequencies>, &T::setList<int, &T::frequencies>>(QV_VarEnergyTagFrequencies,
                                                                                   "frequencies"),
        attr<&T::getList<double, &T::powers>, &T::setList<double, &T::powers>>(QV_VarEnergyTagPowers, "powers"),
        attr<&T::getList<double, &T::savings>, &T::setList<double, &T::savings>>(QV_VarEnergyTagSavings, "savings"),
        attr<&T::getList<int, &T::times>, &T::setList<int, &T::times>>(QV_VarEnergyTagTimes, "times"),
        attr<&T::getList<double, &T::degradations>, &T::setList<double, &T::degradations>>(
            QV_VarEnergyTagDegradations, "degradations"));
    return t;
}

// A linear search, so the list need not be sorted; with duplicates the first index wins.
int QvEnergyTag::indexOfFrequency(int frequency) const {
    for (size_t i = 0; i < frequencies.size(); ++i)
        if (frequencies[i] == frequency) return static_cast<int>(i);
    return -1;
}

// User "u1" and tag "t1" give "u1.t1"; without a user the result is "t1", with no leading dot.
std::string QvEnergyTag::fullName() const { return userName.empty() ? tagName : userName + "." + tagName; }

void QvEnergyTag::addFrequency(int frequency, double power, double saving, int time, double degradation) {
    frequencies.push_back(frequency);
    powers.push_back(power);
    savings.push_back(saving);
    times.push_back(time);
    degradations.push_back(degradation);
}

// The lists are separate attributes and are set one by one, so their lengths may differ; the
// shortest keeps every index valid in all five.
size_t QvEnergyTag::rows() const {
    return std::min({frequencies.size(), powers.size(), savings.size(), times.size(), degradations.size()});
}

std::string QvEnergyTag::format_etag(int form) const {
    const size_t n = rows();
    // snprintf cuts a row that would exceed this buffer instead of writing past it.
    char line[256];
    std::string out;
    // Form 1 needs no default row, and any other form value produces the display.
    if (form == 1) {
        out = "# frequency(KHz) power(W) energy_saving time(s) perf_degradation\n";
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "%d %f %f %d %f\n", frequencies[i], powers[i], savings[i], times[i],
                          degradations[i]);
            out += line;
        }
        return out;
    }
    // The default row must hold exact zeros: a saving of 0.00001 would print as 0.00 yet not
    // count. The scan runs before any text is built, because without such a row the result is
    // empty.
    bool haveDefault = false;
    for (size_t i = 0; i < n; ++i)
        if (savings[i] == 0 && degradations[i] == 0) haveDefault = true;
    if (!haveDefault) return "";
    out = "Energy Tag: " + fullName() + "\n";
    out += "  Frequency(KHz)     Power(W)   Saving(%)    Time(s)  Degrade(%)\n";
    for (size_t i = 0; i < n; ++i) {
        // Fractions become percentages for display, so a saving of -0.15 prints as -15.00.
        const char mark = savings[i] == 0 && degradations[i] == 0 ? '*' : ' ';
        std::snprintf(line, sizeof line, "%c %14d %12.2f %11.2f %10d %11.2f\n", mark, frequencies[i], powers[i],
                      savings[i] * 100.0, times[i], degradations[i] * 100.0);
        out += line;
    }
    return out;
}

void QvEnergyTag::display_etag(bool header) const {
    if (header)
        dprintfx(D_FULLDEBUG, "energy tag %s, uid %d, step %s, last used %lld:\n", fullName().c_str(), userId,
                 jobStepId.c_str(), static_cast<long long>(lastUsedTime));
    // Unlike the display form of format_etag, the trace also shows tags without a default row, and
    // it prints the fractions unscaled.
    for (size_t i = 0; i < rows(); ++i)
        dprintfx(D_FULLDEBUG, "  [%d] freq %d, power %f, saving %f, time %d, degradation %f\n", static_cast<int>(i),
                 frequencies[i], powers[i], savings[i], times[i], degradations[i]);
}
