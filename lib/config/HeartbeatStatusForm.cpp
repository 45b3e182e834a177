/*
 * Encodes a list of machines into one XDR buffer: encode writes the count and has encodeEntry
 * write each machine's name and object. What an object writes depends on the thread's current
 * transaction, so encodeEntry puts a FormWriter there for the two route calls. The stream is
 * flushed and closed before encode decides whether to keep the buffer or free it.
 */
#include "config/HeartbeatStatusForm.h"

#include "config/QvMachine.h"
#include "fwork/TransAction.h"
#include "sdo/QvSpecification.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"

namespace {

// Stands for the writer while the objects are encoded, so that routing
// takes the form's attributes only.
class FormWriter : public TransAction {
public:
    FormWriter() : TransAction(1) {}
    SimpleVector<int>* specificationVector() override { return HeartbeatStatusForm::specifications(); }
    RouteFlag_t routeFlag() override { return HeartbeatStatusForm::RouteWord; }
    void do_command() override {}
};

// Frees the datum's memory by routing it in the XDR_FREE direction, then clears pointer and size
// so that a second call finds nothing to free.
void release(datum& d) {
    if (d.dptr != nullptr) {
        QvStream s(&d, XDR_DECODE);
        s.setDirection(XDR_FREE);
        s.route(&d);
    }
    d.dptr = nullptr;
    d.dsize = 0;
}

}  // namespace

SimpleVector<int>* HeartbeatStatusForm::specifications() {
    // Built on the first call and shared by all later ones, so callers must not delete it.
    static SimpleVector<int>* const list = [] {
        auto* v = new SimpleVector<int>(0, 5);
        for (int n : {QV_VarMachineName, QV_VarMachineHeartbeatStatus, QV_VarAdapterList, QV_VarContextListItems,
                      QV_VarContextListRefreshRoute, QV_VarContextListOwner, QV_VarContextListLocate,
                      QV_VarAdapterName, QV_VarAdapterInterfaceName, QV_VarAdapterNetworkType,
                      QV_VarAdapterInterfaceAddress, QV_VarAdapterInterfaceNetmask,
                      QV_VarAdapterInterfaceAddressIpv6, QV_VarAdapterInterfaceNetmaskIpv6,
                      QV_VarAdapterHeartbeatStatus, QV_VarAggregateAdapterManagedAdapters})
            v->insert(n);
        return v;
    }();
    return list;
}

int HeartbeatStatusForm::encodeEntry(QvStream& s, QvMachine& m) {
    // Without a framework thread there is no transaction to hold the form.
    Thread* self = Thread::getThread();
    if (self == nullptr) return 0;
    FormWriter writer;
    TransAction* previous = self->transaction;
    self->transaction = &writer;
    string name = m.name();
    Element* object = &m;
    const int ok = s.route(name) && s.route(object);
    // Put back after a failed route too: writer lives on this stack frame, and the thread must not
    // keep a pointer to it.
    self->transaction = previous;
    return ok ? 1 : 0;
}

int HeartbeatStatusForm::encode(const std::vector<QvMachine*>& machines, datum& out) {
    release(out);
    int ok;
    {
        QvStream s(&out, XDR_ENCODE);
        s.routeFlag(RouteWord);
        int count = static_cast<int>(machines.size());
        ok = s.route(count);
        for (QvMachine* m : machines) {
            if (!ok) break;
            ok = encodeEntry(s, *m);
        }
        if (ok) ok = s.xdrbuf_flush();
    }
    // The count is already in front when an entry fails, so a partial buffer would promise more
    // entries than it holds.
    if (!ok) release(out);
    return ok ? 1 : 0;
}
