#pragma once
// One step of a conversation between two programs on a record stream.
//
// Whoever keeps a transaction takes a reference (get_ref) and traces it
// itself; the last release deletes it. reExecute runs the transaction on the
// calling thread: it makes it the thread's transaction, fills the thread's
// remote-machine and peer-version slots, takes the control token through
// set_thread_control and runs do_command.
#include "sdo/stream/RouteFlag.h"
#include "util/RefCount.h"
#include "util/SimpleVector.h"

class Element;
class Machine;

class TransAction : public RefCount {
public:
    // The current protocol version.
    static constexpr int CurrentVersion = 238;

    explicit TransAction(int status);
    ~TransAction() override;
    TransAction(const TransAction&) = delete;
    TransAction& operator=(const TransAction&) = delete;

    // Whether an element may be routed while this transaction runs.
    virtual int enableRoute(Element* e);
    // The peer's protocol version; CurrentVersion when there is no peer.
    virtual int remoteVersion();
    // Takes the global control token; a transaction that may run beside
    // others overrides it to give the token up.
    virtual void set_thread_control();
    // The attribute numbers this transaction restricts routing to; null: all.
    virtual SimpleVector<int>* specificationVector();
    // Whether object routing may write attribute spec: by default whether
    // specificationVector() is null or holds it.
    virtual int allowsSpecification(int spec);
    virtual RouteFlag_t routeFlag();
    virtual void do_command() = 0;
    virtual void log_trans_start();
    virtual void log_trans_end();

    // Runs the transaction's next step; nonzero when it has finished. Every
    // transaction here finishes in one step.
    int reExecute();

    int getStatus() const { return status_; }
    void setStatus(int s) { status_ = s; }

    // The machine at the other end, null when there is none.
    virtual Machine* peerMachine() const { return nullptr; }

protected:
    // Makes the next reExecute start the transaction again.
    void resetExecution() { ready_ = 1; steps_ = 0; }

    int status_;

private:
    int ready_ = 1;   // the next reExecute starts the transaction
    int steps_ = 0;   // steps run so far
};
