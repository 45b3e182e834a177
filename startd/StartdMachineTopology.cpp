// The local machine's CPU topology and SMT state.
#include "startd/StartdLinuxCpuManager.h"
#include "startd/StartdLinuxMcmManager.h"
#include "startd/StartdLinuxPCoreManager.h"
#include "startd/StartdMachine.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
const char* smtName(int s) {
    switch (s) {
    case StartdLinuxPCoreManager::SMT_DISABLED: return "SMT_DISABLED";
    case StartdLinuxPCoreManager::SMT_ENABLED: return "SMT_ENABLED";
    case StartdLinuxPCoreManager::SMT_NOT_SUPPORT: return "SMT_NOT_SUPPORT";
    case StartdLinuxPCoreManager::SMT_SMT2: return "SMT_SMT2";
    default: return "UNKNOWN";
    }
}
}  // namespace

const char* StartdMachine::smtStateName(int s) { return smtName(s); }

int StartdMachine::evaluateCPU() {
    auto* m = dynamic_cast<StartdLinuxCpuManager*>(cpuManager());
    return m != nullptr ? m->evaluate() : 0;
}

int StartdMachine::evaluateMCM() {
    auto* m = dynamic_cast<StartdLinuxMcmManager*>(mcmManager());
    return m != nullptr ? m->evaluate() : 0;
}

int StartdMachine::evaluatePCore() {
    auto* m = dynamic_cast<StartdLinuxPCoreManager*>(pcoreManager());
    return m != nullptr ? m->evaluate() : 0;
}

int StartdMachine::buildSmtOrigState(int* state) {
    auto* m = dynamic_cast<StartdLinuxPCoreManager*>(pcoreManager());
    *state = m != nullptr ? m->findSmtState() : StartdLinuxPCoreManager::SMT_NOT_SUPPORT;
    return 0;
}

void StartdMachine::evaluateSMT() {
    if (smt_state() == StartdLinuxPCoreManager::SMT_NOT_SUPPORT) return;
    int now = smt_state();
    buildSmtOrigState(&now);
    if (now == smt_state()) return;
    dprintfx(D_FULLDEBUG, "%s: SMT state changed to %s from %s outside of Quarvel!\n", __PRETTY_FUNCTION__,
             smtName(now), smtName(smt_state()));
    set_smt_state(now);
}
