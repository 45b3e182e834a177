#include "energy/QvEnergyTag.h"

#include "sdo/ArrayElement.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvEnergyTag>(QV_EnergyTagType);
    return true;
}();
}  // namespace

QvEnergyTag::~QvEnergyTag() = default;

template <std::string QvEnergyTag::*M>
Element* QvEnergyTag::getText() const {
    return Element::allocate_string(string((this->*M).c_str()));
}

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

int QvEnergyTag::indexOfFrequency(int frequency) const {
    for (size_t i = 0; i < frequencies.size(); ++i)
        if (frequencies[i] == frequency) return static_cast<int>(i);
    return -1;
}

std::string QvEnergyTag::fullName() const { return userName.empty() ? tagName : userName + "." + tagName; }

void QvEnergyTag::addFrequency(int frequency, double power, double saving, int time, double degradation) {
    frequencies.push_back(frequency);
    powers.push_back(power);
    savings.push_back(saving);
    times.push_back(time);
    degradations.push_back(degradation);
}
