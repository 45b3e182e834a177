#pragma once
// The amount of a countable resource of a machine part: the real amount
// (now) and its value in each virtual space (the schedule's future moments).
// The spaces are kept apart (VirtualSpaces), shared by every amount that
// follows them: a space's value is the amount's resolved slot that the
// spaces' map gives for it. A scheduler tests a requirement from the current
// space through the last space a planned use interferes with.
//
// An amount counts free units (FREE_CONNOTATION: using the resource lowers
// it) or used units (USED_CONNOTATION: using it raises it); over several
// spaces the worse value counts (the smaller free, the larger used amount).
//
// An amount made without spaces keeps spaces of its own (a machine part that
// no scheduler drives, such as an adapter's use counts); setVirtual and
// setVirtualSpaces serve it.
#include <cstdint>
#include <memory>
#include <vector>

#include "util/BitArray.h"
#include "util/String.h"

class VirtualSpaces {
public:
    VirtualSpaces() = default;

    int getCurrentVirtualSpace() const { return currentVirtualSpace; }
    void setCurrentVirtualSpace(int s) { currentVirtualSpace = s; }
    int getLastInterferingVirtualSpace() const { return lastInterferingVirtualSpace; }
    void setLastInterferingVirtualSpace(int s) { lastInterferingVirtualSpace = s; }
    // The last space that begins before `end` (the current one at least).
    int lastInterferingVirtualSpaceFor(int64_t end) const;
    int getNumberVirtualSpaces() const { return numberVirtualSpaces; }
    int64_t timeOfVirtualSpace(int s) const;
    // Appends a space beginning at `time` with a free slot of the amounts
    // (a new slot when none is free); its number.
    int addVirtualSpace(int64_t time);
    // Drops the last space; its slot becomes free.
    void removeVirtualSpace();
    void swapVirtualSpaces(int a, int b);
    // The slot of a space, negative for none.
    int getMap(int s) const;
    void setMap(int s, int slot);
    // The number of slots any amount may need.
    int slots() const { return slot_count; }

private:
    std::vector<int64_t> systemTimeAtVirtualSpace;
    std::vector<int> vs_map;
    std::vector<int> free_vs_map_addr;
    int currentVirtualSpace = 0;
    int lastInterferingVirtualSpace = 0;
    int numberVirtualSpaces = 0;
    int slot_count = 0;
};

enum _amount_connotation : int { FREE_CONNOTATION = 0, USED_CONNOTATION = 1 };

template <class T>
class ResourceAmount;

template <>
class ResourceAmount<int> {
public:
    // Spaces of its own, counting used units.
    ResourceAmount();
    explicit ResourceAmount(const VirtualSpaces& spaces, _amount_connotation c = USED_CONNOTATION);
    ResourceAmount(const ResourceAmount& o);
    virtual ResourceAmount& operator=(const ResourceAmount& o);
    // No virtual destructor: amounts are members, never deleted by base.
    ~ResourceAmount() = default;

    virtual operator String() const;
    virtual bool testVirtual(const int& amount, const int& limit);
    virtual bool testVirtual(const int& amount, const int& limit, int& failed_space);
    virtual int getReal() const;
    virtual int getVirtual() const;
    virtual int getVirtual(const int& space) const;
    virtual int getVirtual(const int& first, const int& last) const;
    virtual int getBoundedAmountRequirement() const;
    virtual int getAmountRequirement() const;
    virtual void increaseReal(const int& amount);
    virtual void increaseReal(const int& amount, const int& last);
    virtual void decreaseReal(const int& amount);
    virtual void decreaseReal(const int& amount, const int& last);
    virtual void setReal(const int& amount);
    virtual void setReal(const int& amount, const int& last);
    virtual void increaseVirtual(const int& amount);
    virtual void increaseVirtual(const int& amount, const int& first, const int& last);
    virtual void decreaseVirtual(const int& amount);
    virtual void decreaseVirtual(const int& amount, const int& first, const int& last);
    virtual void resetVirtual(const int& space);
    virtual void increaseVirtualResourcesByRequirements();
    virtual void decreaseVirtualResourcesByRequirements();
    virtual void increaseRealResourcesByRequirements();
    virtual void decreaseRealResourcesByRequirements();
    virtual void resetRequirement();
    virtual void increaseRequirement(const int& amount);
    virtual void decreaseRequirement(const int& amount);
    virtual void setAmountConnotation(const _amount_connotation& c);
    virtual int boundByAmountConnotation(const int& a, const int& b) const;

    const VirtualSpaces& spaces() const { return *vs; }
    _amount_connotation connotation() const { return amountConnotation; }

    // For an amount with spaces of its own: a space's value (the space and
    // the slots grow to hold it), and the current and last interfering
    // spaces.
    void setVirtual(int space, int value);
    void setVirtualSpaces(int current, int last_interfering);
    int currentVirtualSpace() const { return vs->getCurrentVirtualSpace(); }
    int lastInterferingVirtualSpace() const { return vs->getLastInterferingVirtualSpace(); }

private:
    // The slot holding a space's value, or -1 (the first slot is read).
    int slotOf(int space) const;
    int* valueAt(int space);
    void add(int space, int delta);
    void put(int space, int value);
    void fitSlots();

    std::unique_ptr<VirtualSpaces> own_;
    const VirtualSpaces* vs;
    int amountReal = 0;
    std::vector<int> amountResolved;
    int amountRequirement = 0;
    _amount_connotation amountConnotation = USED_CONNOTATION;
};

// Resources counted as sets of units.
class ResourceAmountDiscrete {
public:
    ResourceAmountDiscrete() = default;
    explicit ResourceAmountDiscrete(const VirtualSpaces& spaces) : vs(&spaces) {}
    ResourceAmountDiscrete(const ResourceAmountDiscrete&) = default;
    ResourceAmountDiscrete& operator=(const ResourceAmountDiscrete&) = default;
    // The requirement set, the per-slot sets and the real set, in that order.
    ~ResourceAmountDiscrete() {
        amountRequirement.resize(0);
        amountResolved.clear();
        amountReal.resize(0);
    }

    const BitArray& getReal() const { return amountReal; }
    void setReal(const BitArray& b) { amountReal = b; }
    // A space's set (the first slot's when the space has none).
    BitArray getVirtual(int space) const;
    void setVirtual(int slot, const BitArray& b);
    const BitArray& getRequirement() const { return amountRequirement; }
    void setRequirement(const BitArray& b) { amountRequirement = b; }

private:
    const VirtualSpaces* vs = nullptr;
    BitArray amountReal;
    std::vector<BitArray> amountResolved;
    BitArray amountRequirement;
};
