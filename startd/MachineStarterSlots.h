#pragma once
// The starter table's view of the configured local machine: every count,
// class and mark goes to StartdMachine::local() and its current run policy.
// Without a local machine the base's own figures serve, as before the
// machine is built.
#include "startd/StarterSlots.h"

class QvRunpolicy;
class StartdMachine;

class MachineStarterSlots : public StarterSlots {
public:
    MachineStarterSlots();

    void writeLock(const char* who) override;
    void unlock(const char* who) override;

    int maxStarters() override;
    int startersInUse() override;
    void startersInUse(int n) override;
    int maxDstgStarters() override;
    int prestartedStarters() override;
    int dstgStartersInUse() override;
    void dstgStartersInUse(int n) override;
    Runclass* findRunclass(const string& name) override;
    Runclass* appendRunclass(const string& name) override;
    void removeRunclass(Runclass* c) override;
    void setChangebit(int spec) override;

    void timeStamp(int t) override;
    int jobMatch(StartdStep* s) override;
    void memoryRealVirtual() override;
    int smtOriginalState() override;
    int smtState() override;
    int rsetSupport() override;
    // The cluster's and the local machine's enforcement switches.
    int enforcesResources() override;

private:
    static QvRunpolicy* policy();
};
