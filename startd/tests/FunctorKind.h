#pragma once
// The class of a network-table functor, for tests that record traversals.
#include <string>

#include "config/QvAdapter.h"
#include "startd/StepSwitchTableFunctor.h"

inline std::string functorKind(StepSwitchTableFunctor& f) {
    if (dynamic_cast<LoadSWT*>(&f)) return "LoadSWT";
    if (dynamic_cast<UnloadSWT*>(&f)) return "UnloadSWT";
    if (dynamic_cast<PreemptSWT*>(&f)) return "PreemptSWT";
    if (dynamic_cast<ConsumeSWT*>(&f)) return "ConsumeSWT";
    if (dynamic_cast<FreeSWT*>(&f)) return "FreeSWT";
    if (dynamic_cast<EnableSWT*>(&f)) return "EnableSWT";
    if (dynamic_cast<DisableSWT*>(&f)) return "DisableSWT";
    if (dynamic_cast<CheckForDisableSWT*>(&f)) return "CheckForDisableSWT";
    return "?";
}

// An adapter a test's traversal can answer as the one it stopped at.
inline QvAdapter* stoppingAdapter() {
    static QvAdapter a("stopped-here");
    return &a;
}

// What a traversal that fails answers: the adapter it stopped at for the
// functors that stop, null for those that go on and keep the failure.
inline QvAdapter* failedTraversal(StepSwitchTableFunctor& f) {
    if (auto* e = dynamic_cast<EnableSWT*>(&f)) return e->rc = 1, nullptr;
    if (auto* u = dynamic_cast<UnloadSWT*>(&f)) return u->rc = 1, nullptr;
    if (auto* r = dynamic_cast<FreeSWT*>(&f)) return r->rc = 1, nullptr;
    if (auto* p = dynamic_cast<PreemptSWT*>(&f)) return p->rc = 1, nullptr;
    if (auto* c = dynamic_cast<ConsumeSWT*>(&f)) return c->rc = 1, nullptr;
    if (auto* d = dynamic_cast<DisableSWT*>(&f)) d->rc = 1;
    if (auto* c = dynamic_cast<CheckForDisableSWT*>(&f)) c->rc = 1;
    if (auto* l = dynamic_cast<LoadSWT*>(&f)) l->_status = 1;
    return stoppingAdapter();
}
