/*
 * Runs a transaction on the calling thread and supplies the defaults that subclasses override.
 * reExecute puts the transaction, its peer and the peer's version in the thread's slots around
 * do_command, and two hooks registered during static initialisation pass object routing's
 * questions on to a transaction.
 */
#include "fwork/TransAction.h"

#include "sdo/Context.h"
#include "thread/Thread.h"

namespace {

// A null t means no transaction to ask; both hooks then answer 1 and restrict nothing.
int enable_route_hook(TransAction* t, Element* e) { return t ? t->enableRoute(e) : 1; }

int allow_specification_hook(TransAction* t, QV_Specification spec) {
    return t != nullptr ? t->allowsSpecification(static_cast<int>(spec)) : 1;
}

// Object routing asks the running transaction through these hooks.
const bool hooks_installed = [] {
    Context::setTransactionHooks(enable_route_hook, allow_specification_hook);
    return true;
}();

}  // namespace

TransAction::TransAction(int status) : status_(status) { (void)hooks_installed; }

TransAction::~TransAction() = default;

int TransAction::enableRoute(Element*) { return 1; }

int TransAction::remoteVersion() { return CurrentVersion; }

void TransAction::set_thread_control() { Thread::gainControl(); }

SimpleVector<int>* TransAction::specificationVector() { return nullptr; }

// With a list of 3 and 7, spec 7 gives 1 and spec 5 gives 0. An empty list refuses every number,
// whereas a null one allows all.
int TransAction::allowsSpecification(int spec) {
    SimpleVector<int>* specs = specificationVector();
    if (specs == nullptr) return 1;
    for (int i = 0; i < specs->size(); ++i)
        if ((*specs)[i] == spec) return 1;
    return 0;
}

RouteFlag_t TransAction::routeFlag() { return 0; }

void TransAction::log_trans_start() {}

void TransAction::log_trans_end() {}

int TransAction::reExecute() {
    // A finished transaction returns 1 here without running do_command again, until resetExecution
    // sets ready_.
    if (!ready_) return 1;
    Thread* self = Thread::getThread();
    TransAction* prev_transaction = nullptr;
    Machine* prev_machine = nullptr;
    int prev_version = -1;
    if (self) {
        // Saved so that a transaction run inside another's do_command hands the outer one's slots
        // back.
        prev_transaction = self->transaction;
        prev_machine = self->remoteMachine;
        prev_version = self->peerVersion;
        self->transaction = this;
        self->remoteMachine = peerMachine();
        self->peerVersion = remoteVersion();
    }
    // The token is taken here, when the transaction really starts, so that a
    // transaction its filter refused never touches it.
    set_thread_control();
    log_trans_start();
    do_command();
    ++steps_;
    log_trans_end();
    ready_ = 0;
    if (self) {
        self->transaction = prev_transaction;
        self->remoteMachine = prev_machine;
        self->peerVersion = prev_version;
    }
    return 1;
}
