/*
 * Redirects the starter table's questions and changes to the local machine or its current run
 * policy. Both are looked up anew on each call, so a machine or policy that is set later is used
 * from the next call on. Where the lookup gives null, the base class answers from its own figures.
 */
#include "startd/MachineStarterSlots.h"

#include "config/QvRunpolicy.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"

MachineStarterSlots::MachineStarterSlots() : StarterSlots("local") {}

// Null without a local machine and also when the machine has no current policy. In the second case
// counts and classes come from the base, while locks and time stamps still go to the machine.
QvRunpolicy* MachineStarterSlots::policy() {
    StartdMachine* m = StartdMachine::local();
    return m != nullptr ? m->getCurrentRunpolicy() : nullptr;
}

// Lock and unlock each look up the machine for themselves, so the local machine must stay the same
// between the two calls for them to meet the same lock.
void MachineStarterSlots::writeLock(const char* who) {
    if (StartdMachine* m = StartdMachine::local()) m->writeLock(who);
    else StarterSlots::writeLock(who);
}

void MachineStarterSlots::unlock(const char* who) {
    if (StartdMachine* m = StartdMachine::local()) m->unLock(who);
    else StarterSlots::unlock(who);
}

int MachineStarterSlots::maxStarters() {
    QvRunpolicy* p = policy();
    return p != nullptr ? p->max_starters() : StarterSlots::maxStarters();
}

int MachineStarterSlots::startersInUse() {
    QvRunpolicy* p = policy();
    return p != nullptr ? p->starters_inuse() : StarterSlots::startersInUse();
}

void MachineStarterSlots::startersInUse(int n) {
    if (QvRunpolicy* p = policy()) p->set_starters_inuse(n);
    else StarterSlots::startersInUse(n);
}

int MachineStarterSlots::maxDstgStarters() {
    QvRunpolicy* p = policy();
    return p != nullptr ? p->max_dstg_starters() : StarterSlots::maxDstgStarters();
}

int MachineStarterSlots::prestartedStarters() {
    QvRunpolicy* p = policy();
    return p != nullptr ? p->prestarted_starters() : StarterSlots::prestartedStarters();
}

int MachineStarterSlots::dstgStartersInUse() {
    QvRunpolicy* p = policy();
    return p != nullptr ? p->dstg_starters_inuse() : StarterSlots::dstgStartersInUse();
}

void MachineStarterSlots::dstgStartersInUse(int n) {
    if (QvRunpolicy* p = policy()) p->set_dstg_starters_inuse(n);
    else StarterSlots::dstgStartersInUse(n);
}

StarterSlots::Runclass* MachineStarterSlots::findRunclass(const string& name) {
    QvRunpolicy* p = policy();
    return p != nullptr ? p->get_runclass(name) : StarterSlots::findRunclass(name);
}

// The new class is built with its policy and then added to it. No search for an existing class of
// that name is made here.
StarterSlots::Runclass* MachineStarterSlots::appendRunclass(const string& name) {
    QvRunpolicy* p = policy();
    if (p == nullptr) return StarterSlots::appendRunclass(name);
    auto* c = new QvRunclass(name.data(), p);
    p->add_runclass(c);
    return c;
}

// The class must come from the holder that is current now: one found in the policy is removed from
// the policy, one from the base out of the base.
void MachineStarterSlots::removeRunclass(Runclass* c) {
    if (QvRunpolicy* p = policy()) p->remove_runclass(c);
    else StarterSlots::removeRunclass(c);
}

void MachineStarterSlots::setChangebit(int spec) {
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) {
        StarterSlots::setChangebit(spec);
        return;
    }
    // Each block keeps only its own attributes; a class marks itself when
    // its setters change it.
    const auto s = static_cast<QV_Specification>(spec);
    // The machine is marked even when it has no run policy to mark.
    m->setChangebit(s);
    if (QvRunpolicy* p = m->getCurrentRunpolicy()) p->setChangeBit(s);
}

void MachineStarterSlots::timeStamp(int t) {
    if (StartdMachine* m = StartdMachine::local()) m->timeStamp(t);
    else StarterSlots::timeStamp(t);
}

int MachineStarterSlots::jobMatch(StartdStep* s) {
    StartdMachine* m = StartdMachine::local();
    return m != nullptr ? m->jobMatch(s) : StarterSlots::jobMatch(s);
}

void MachineStarterSlots::memoryRealVirtual() {
    if (StartdMachine* m = StartdMachine::local()) m->memoryRealVirtual();
    else StarterSlots::memoryRealVirtual();
}

int MachineStarterSlots::smtOriginalState() {
    StartdMachine* m = StartdMachine::local();
    return m != nullptr ? m->smt_original_state() : StarterSlots::smtOriginalState();
}

int MachineStarterSlots::smtState() {
    StartdMachine* m = StartdMachine::local();
    return m != nullptr ? m->smt_state() : StarterSlots::smtState();
}

int MachineStarterSlots::rsetSupport() {
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) return StarterSlots::rsetSupport();
    // A machine that never measured its resource sets (-1) has none to assign.
    const int kind = m->get_rset_support_type();
    // A kind above the range is turned into RSET_NONE just like one below it, so a local machine
    // reports a kind within the two bounds or none.
    return kind >= RSET_MCM_AFFINITY && kind <= RSET_USER_DEFINED ? kind : RSET_NONE;
}

// The one override here without a fall-back to the base; the switch is asked of Startd directly.
int MachineStarterSlots::enforcesResources() { return Startd::resourcesEnforced() ? 1 : 0; }
