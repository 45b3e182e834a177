#include "config/ResourceAmount.h"

#include <algorithm>
#include <utility>

// ---- VirtualSpaces ----

int VirtualSpaces::lastInterferingVirtualSpaceFor(int64_t end) const {
    int last = currentVirtualSpace;
    for (int s = currentVirtualSpace + 1; s < numberVirtualSpaces; ++s)
        if (timeOfVirtualSpace(s) < end) last = s;
    return last;
}

int64_t VirtualSpaces::timeOfVirtualSpace(int s) const {
    return s >= 0 && s < static_cast<int>(systemTimeAtVirtualSpace.size()) ? systemTimeAtVirtualSpace[s] : 0;
}

int VirtualSpaces::addVirtualSpace(int64_t time) {
    int slot;
    if (!free_vs_map_addr.empty()) {
        slot = free_vs_map_addr.back();
        free_vs_map_addr.pop_back();
    } else {
        slot = slot_count++;
    }
    systemTimeAtVirtualSpace.resize(static_cast<size_t>(numberVirtualSpaces));
    vs_map.resize(static_cast<size_t>(numberVirtualSpaces), -1);
    systemTimeAtVirtualSpace.push_back(time);
    vs_map.push_back(slot);
    return numberVirtualSpaces++;
}

void VirtualSpaces::removeVirtualSpace() {
    if (numberVirtualSpaces == 0) return;
    --numberVirtualSpaces;
    const int slot = getMap(numberVirtualSpaces);
    if (slot >= 0) free_vs_map_addr.push_back(slot);
    vs_map.resize(static_cast<size_t>(numberVirtualSpaces));
    systemTimeAtVirtualSpace.resize(static_cast<size_t>(numberVirtualSpaces));
}

void VirtualSpaces::swapVirtualSpaces(int a, int b) {
    if (a < 0 || b < 0 || a >= numberVirtualSpaces || b >= numberVirtualSpaces) return;
    vs_map.resize(static_cast<size_t>(numberVirtualSpaces), -1);
    systemTimeAtVirtualSpace.resize(static_cast<size_t>(numberVirtualSpaces), 0);
    std::swap(vs_map[a], vs_map[b]);
    std::swap(systemTimeAtVirtualSpace[a], systemTimeAtVirtualSpace[b]);
}

int VirtualSpaces::getMap(int s) const {
    return s >= 0 && s < static_cast<int>(vs_map.size()) ? vs_map[static_cast<size_t>(s)] : -1;
}

void VirtualSpaces::setMap(int s, int slot) {
    if (s < 0) return;
    if (s >= numberVirtualSpaces) {
        numberVirtualSpaces = s + 1;
        systemTimeAtVirtualSpace.resize(static_cast<size_t>(numberVirtualSpaces), 0);
    }
    vs_map.resize(static_cast<size_t>(numberVirtualSpaces), -1);
    vs_map[static_cast<size_t>(s)] = slot;
    slot_count = std::max(slot_count, slot + 1);
}

// ---- ResourceAmount<int> ----

ResourceAmount<int>::ResourceAmount() : own_(new VirtualSpaces), vs(own_.get()) {
    own_->setMap(0, 0);
    fitSlots();
}

ResourceAmount<int>::ResourceAmount(const VirtualSpaces& spaces, _amount_connotation c)
    : vs(&spaces), amountConnotation(c) {
    fitSlots();
}

ResourceAmount<int>::ResourceAmount(const ResourceAmount& o)
    : own_(o.own_ ? new VirtualSpaces(*o.own_) : nullptr),
      vs(own_ ? own_.get() : o.vs),
      amountReal(o.amountReal),
      amountResolved(o.amountResolved),
      amountRequirement(o.amountRequirement),
      amountConnotation(o.amountConnotation) {}

ResourceAmount<int>& ResourceAmount<int>::operator=(const ResourceAmount& o) {
    if (this == &o) return *this;
    // The spaces followed stay; an amount of its own takes the other's too.
    if (own_ && o.own_) *own_ = *o.own_;
    amountReal = o.amountReal;
    amountResolved = o.amountResolved;
    amountRequirement = o.amountRequirement;
    amountConnotation = o.amountConnotation;
    return *this;
}

void ResourceAmount<int>::fitSlots() {
    const size_t want = static_cast<size_t>(std::max(vs->slots(), 1));
    if (amountResolved.size() < want) amountResolved.resize(want, 0);
}

int ResourceAmount<int>::slotOf(int space) const {
    const int slot = vs->getMap(space);
    return slot >= 0 && slot < static_cast<int>(amountResolved.size()) ? slot : -1;
}

int* ResourceAmount<int>::valueAt(int space) {
    fitSlots();
    // A space without a slot of its own has no value to change.
    const int slot = slotOf(space);
    return slot >= 0 ? &amountResolved[static_cast<size_t>(slot)] : nullptr;
}

void ResourceAmount<int>::add(int space, int delta) {
    if (int* v = valueAt(space)) *v += delta;
}

void ResourceAmount<int>::put(int space, int value) {
    if (int* v = valueAt(space)) *v = value;
}

ResourceAmount<int>::operator String() const {
    String out("cVS:");
    out += vs->getCurrentVirtualSpace();
    out += " Real:";
    out += amountReal;
    out += " Req:";
    out += amountRequirement;
    for (int i = 0; i < vs->getNumberVirtualSpaces(); ++i) {
        out += " V";
        out += vs->getMap(i);
        out += ":";
        out += getVirtual(i);
    }
    return out;
}

bool ResourceAmount<int>::testVirtual(const int& amount, const int& limit) {
    int failed = -1;
    return testVirtual(amount, limit, failed);
}

bool ResourceAmount<int>::testVirtual(const int& amount, const int& limit, int& failed_space) {
    failed_space = -1;
    const int current = vs->getCurrentVirtualSpace();
    const int last = vs->getLastInterferingVirtualSpace();
    auto fits = [&](int v) {
        return amountConnotation == USED_CONNOTATION ? v + amount <= limit : v - amount >= limit;
    };
    int v = getVirtual(current);
    if (!fits(v)) {
        failed_space = current;
        return false;
    }
    if (current == last) return true;
    for (int s = current + 1; s <= last; ++s) {
        v = boundByAmountConnotation(v, getVirtual(s));
        if (!fits(v)) {
            failed_space = s;
            return false;
        }
    }
    return true;
}

int ResourceAmount<int>::getReal() const { return amountReal; }

int ResourceAmount<int>::getVirtual() const {
    const int current = vs->getCurrentVirtualSpace();
    const int last = vs->getLastInterferingVirtualSpace();
    if (current == last) return getVirtual(current);
    return getVirtual(current, last);
}

int ResourceAmount<int>::getVirtual(const int& space) const {
    if (amountResolved.empty()) return 0;
    const int slot = slotOf(space);
    return amountResolved[static_cast<size_t>(slot >= 0 ? slot : 0)];
}

int ResourceAmount<int>::getVirtual(const int& first, const int& last) const {
    int v = getVirtual(first);
    for (int s = first + 1; s <= last; ++s) v = boundByAmountConnotation(v, getVirtual(s));
    return v;
}

int ResourceAmount<int>::getBoundedAmountRequirement() const { return amountRequirement < 0 ? 0 : amountRequirement; }
int ResourceAmount<int>::getAmountRequirement() const { return amountRequirement; }

void ResourceAmount<int>::increaseReal(const int& amount) { increaseReal(amount, vs->getLastInterferingVirtualSpace()); }
void ResourceAmount<int>::increaseReal(const int& amount, const int& last) {
    amountReal += amount;
    for (int s = 0; s <= last; ++s) add(s, amount);
}
void ResourceAmount<int>::decreaseReal(const int& amount) { decreaseReal(amount, vs->getLastInterferingVirtualSpace()); }
void ResourceAmount<int>::decreaseReal(const int& amount, const int& last) {
    amountReal -= amount;
    for (int s = 0; s <= last; ++s) add(s, -amount);
}
void ResourceAmount<int>::setReal(const int& amount) { setReal(amount, vs->getLastInterferingVirtualSpace()); }
void ResourceAmount<int>::setReal(const int& amount, const int& last) {
    amountReal = amount;
    for (int s = 0; s <= last; ++s) put(s, amount);
}

void ResourceAmount<int>::increaseVirtual(const int& amount) {
    increaseVirtual(amount, vs->getCurrentVirtualSpace(), vs->getLastInterferingVirtualSpace());
}
void ResourceAmount<int>::increaseVirtual(const int& amount, const int& first, const int& last) {
    for (int s = first; s <= last; ++s) add(s, amount);
}
void ResourceAmount<int>::decreaseVirtual(const int& amount) {
    decreaseVirtual(amount, vs->getCurrentVirtualSpace(), vs->getLastInterferingVirtualSpace());
}
void ResourceAmount<int>::decreaseVirtual(const int& amount, const int& first, const int& last) {
    for (int s = first; s <= last; ++s) add(s, -amount);
}

void ResourceAmount<int>::resetVirtual(const int& space) {
    const int v = space == 0 ? amountReal : getVirtual(space - 1);
    put(space, v);
}

void ResourceAmount<int>::increaseVirtualResourcesByRequirements() {
    const int r = getBoundedAmountRequirement();
    if (amountConnotation == USED_CONNOTATION) decreaseVirtual(r);
    else increaseVirtual(r);
}
void ResourceAmount<int>::decreaseVirtualResourcesByRequirements() {
    const int r = getBoundedAmountRequirement();
    if (amountConnotation == USED_CONNOTATION) increaseVirtual(r);
    else decreaseVirtual(r);
}
void ResourceAmount<int>::increaseRealResourcesByRequirements() {
    const int r = getBoundedAmountRequirement();
    if (amountConnotation == USED_CONNOTATION) decreaseReal(r);
    else increaseReal(r);
}
void ResourceAmount<int>::decreaseRealResourcesByRequirements() {
    const int r = getBoundedAmountRequirement();
    if (amountConnotation == USED_CONNOTATION) increaseReal(r);
    else decreaseReal(r);
}

void ResourceAmount<int>::resetRequirement() { amountRequirement = 0; }
void ResourceAmount<int>::increaseRequirement(const int& amount) { amountRequirement += amount; }
void ResourceAmount<int>::decreaseRequirement(const int& amount) { amountRequirement -= amount; }
void ResourceAmount<int>::setAmountConnotation(const _amount_connotation& c) { amountConnotation = c; }

int ResourceAmount<int>::boundByAmountConnotation(const int& a, const int& b) const {
    return amountConnotation == FREE_CONNOTATION ? std::min(a, b) : std::max(a, b);
}

void ResourceAmount<int>::setVirtual(int space, int value) {
    if (space < 0 || !own_) return;
    for (int s = own_->getNumberVirtualSpaces(); s <= space; ++s) own_->setMap(s, s);
    fitSlots();
    put(space, value);
}

void ResourceAmount<int>::setVirtualSpaces(int current, int last_interfering) {
    if (!own_) return;
    own_->setCurrentVirtualSpace(current);
    own_->setLastInterferingVirtualSpace(last_interfering);
}

// ---- ResourceAmountDiscrete ----

BitArray ResourceAmountDiscrete::getVirtual(int space) const {
    if (amountResolved.empty()) return BitArray();
    int slot = vs != nullptr ? vs->getMap(space) : space;
    if (slot < 0 || slot >= static_cast<int>(amountResolved.size())) slot = 0;
    return amountResolved[static_cast<size_t>(slot)];
}

void ResourceAmountDiscrete::setVirtual(int slot, const BitArray& b) {
    if (slot < 0) return;
    if (slot >= static_cast<int>(amountResolved.size())) amountResolved.resize(static_cast<size_t>(slot) + 1);
    amountResolved[static_cast<size_t>(slot)] = b;
}
