#pragma once
// The region manager's record of one machine of its region: the framework's
// machine, which a startd report updates, and the decision which machines a
// forwarded report (228) carries.
#include <cstdint>

#include "config/QvMachine.h"

class QvStream;

class RegMgrMachine : public QvMachine {
public:
    // Bits of status_flags.
    static constexpr uint32_t STARTD_UP = 0x4;
    static constexpr uint32_t ACTIVE = 0x200;
    static constexpr uint32_t STARTD_REPORTED = 0x1000;

    RegMgrMachine() = default;
    explicit RegMgrMachine(const char* name) : QvMachine(name) {}
    ~RegMgrMachine() override;

    int enableRoute() override;
    // Applies one startd report (its machine group instance, then the
    // machine); nonzero on success. Takes the machine's lock.
    int startdInfo(QvStream& s);
    int receive_machine_group_instance(QvStream& s);
    // Marks the startd down and raises its RAS event; the caller holds the
    // machine's lock.
    void startd_down();
    bool isSet(uint32_t bit) const { return (status_flags & bit) != 0; }
};
