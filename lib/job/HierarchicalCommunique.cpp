#include "job/HierarchicalCommunique.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "job/HierarchicalData.h"
#include "sdo/VectorRoute.h"
#include "sdo/stream/QvStream.h"
#include "thread/Semaphore.h"
#include "util/dprintf.h"

std::atomic<int> HierarchicalCommunique::global_fanout{2};
std::atomic<int> HierarchicalCommunique::delivery_timeout_ms{300000};

namespace {

constexpr unsigned KINDS = 16;
std::atomic<int> daemon_ports[KINDS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// Failure reports are tried a few times: the originator may be busy.
constexpr int REPORT_RETRIES = 2;

// The semaphore a delivery releases, with the status it writes. A delivery
// that outlives the node's wait frees the block itself when it ends; until
// then it keeps the communique alive, since the payload may still use it.
class Delivery : public Semaphore {
public:
    explicit Delivery(HierarchicalCommunique* hc) : Semaphore(0, 0), hc_(hc) { hc_->get_ref(nullptr); }

    int v() override {
        std::unique_lock<std::mutex> lk(m_);
        if (posted_) return 0;
        posted_ = true;
        if (abandoned_) {
            lk.unlock();
            finish();
            return 0;
        }
        cv_.notify_all();
        return 0;
    }
    void post_ready() override { v(); }

    // True, with the status, when the delivery ended within ms. Otherwise
    // the block is left to the delivery and must not be touched again.
    bool await(int ms, int& result) {
        std::unique_lock<std::mutex> lk(m_);
        if (!cv_.wait_for(lk, std::chrono::milliseconds(ms > 0 ? ms : 0), [this] { return posted_; })) {
            abandoned_ = true;
            return false;
        }
        result = status;
        lk.unlock();
        finish();
        return true;
    }

    int status = HierarchicalData::HIC_OK;

private:
    ~Delivery() override = default;
    void finish() {
        HierarchicalCommunique* hc = hc_;
        delete this;
        hc->rel_ref(nullptr);
    }

    HierarchicalCommunique* hc_;
    std::mutex m_;
    std::condition_variable cv_;
    bool posted_ = false;
    bool abandoned_ = false;
};

}  // namespace

// The outcome of one transaction on its own queue.
struct HierarchicalCommunique::Send {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    MachineQueue* queue = nullptr;
    Vector<string> subtree{0, 5};

    void finish(bool good) {
        std::lock_guard<std::mutex> g(m);
        if (done) return;
        ok = good;
        done = true;
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [this] { return done; });
        return ok;
    }
};

namespace {

// Command 103 to one child, with the child's copy of the communique.
class HierarchicalMessageOut : public OutboundTransAction {
public:
    HierarchicalMessageOut(HierarchicalCommunique* copy, std::shared_ptr<HierarchicalCommunique::Send> send)
        : OutboundTransAction(HierarchicalMessageCmd, SockStream), copy_(copy), send_(std::move(send)) {
        copy_->get_ref(nullptr);
        origin(copy_->source());
        destination(copy_->destination());
    }
    ~HierarchicalMessageOut() override { copy_->rel_ref(nullptr); }

    void do_command() override {
        stream->encode();
        int ack = 0;
        if (!copy_->routeHeader(*stream) || !copy_->routeTree(*stream) || !copy_->routePayload(*stream) ||
            !stream->endofrecord(TRUE) || !receive_ack(ack) || ack != 1) {
            status_ = 0;
            return;
        }
        ok_ = true;
    }
    // The sender reports an unreachable child; it is not tried again.
    int reInit(int) override { return DEQUEUE; }
    void dequeued() override { send_->finish(ok_); }

private:
    HierarchicalCommunique* copy_;
    std::shared_ptr<HierarchicalCommunique::Send> send_;
    bool ok_ = false;
};

// Command 102 to the report host.
class HierarchicalFailureOut : public OutboundTransAction {
public:
    HierarchicalFailureOut(HierarchicalCommunique* hc, std::shared_ptr<HierarchicalCommunique::Send> send)
        : OutboundTransAction(HierarchicalFailureCmd, SockStream), hc_(hc), send_(std::move(send)) {
        hc_->get_ref(nullptr);
        origin(hc_->destination());
        destination(hc_->source());
    }
    ~HierarchicalFailureOut() override { hc_->rel_ref(nullptr); }

    void do_command() override {
        stream->encode();
        int ack = 0;
        if (!hc_->routeHeader(*stream) || !hc_->routeFailures(*stream) || !hc_->routePayload(*stream) ||
            !stream->endofrecord(TRUE) || !receive_ack(ack) || ack != 1) {
            status_ = 0;
            return;
        }
        ok_ = true;
    }
    int reInit(int attempt) override { return attempt <= REPORT_RETRIES ? RETRY : DEQUEUE; }
    void dequeued() override { send_->finish(ok_); }

private:
    HierarchicalCommunique* hc_;
    std::shared_ptr<HierarchicalCommunique::Send> send_;
    bool ok_ = false;
};

// Queues t to host at the port of daemon kind on a queue of its own; false,
// with t released, when it could not be queued.
bool queue_to(const string& host, unsigned kind, OutboundTransAction* t, MachineQueue*& q) {
    q = nullptr;
    int port = HierarchicalCommunique::daemonPort(kind);
    Machine* m = Machine::get_machine(host.data());
    if (port < 0 || m == nullptr) {
        dprintfx(D_ALWAYS, "%s: No port of daemon kind %u to reach %s.\n", dprintf_command(), kind,
                 host.empty() ? "an unnamed host" : host.data());
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return false;
    }
    q = new MachineStreamQueue("HierarchicalCommunique", port, AfInet, MachineQueue::QV_TOL);
    if (q->enQueue(t, m) != 0) return true;
    q->rel_ref(nullptr);
    q = nullptr;
    return false;
}

}  // namespace

void HierarchicalCommunique::daemonPort(unsigned kind, int port) {
    if (kind < KINDS) daemon_ports[kind].store(port);
}

int HierarchicalCommunique::daemonPort(unsigned kind) { return kind < KINDS ? daemon_ports[kind].load() : -1; }

HierarchicalCommunique::HierarchicalCommunique(QV_RouteDaemon source, QV_RouteDaemon destination, int flag)
    : _source(source), _destination(destination), _flag(flag), _fanout(global_fanout.load()) {
    if (_fanout < 1) _fanout = 1;
}

HierarchicalCommunique::~HierarchicalCommunique() { data(nullptr); }

void HierarchicalCommunique::data(HierarchicalData* d) {
    if (d == _data) return;
    if (d) d->get_ref(nullptr);
    HierarchicalData* old = _data;
    _data = d;
    if (old) old->rel_ref(nullptr);
}

int HierarchicalCommunique::children() const {
    int below = _destinations.size() - 1;
    if (below <= 0) return 0;
    return below < _fanout ? below : _fanout;
}

Vector<string> HierarchicalCommunique::subtree(const Vector<string>& list, int k, int fanout) {
    Vector<string> part(0, 5);
    if (k < 1 || fanout < 1) return part;
    for (int i = k; i < list.size(); i += fanout) part.insert(list[i]);
    return part;
}

void HierarchicalCommunique::addFailure(const string& machine, int code) {
    _failed.insert(machine);
    _failed_codes.insert(code);
}

HierarchicalCommunique::Sends HierarchicalCommunique::startSends(const Vector<string>& list, int count,
                                                                 int child_level) {
    Sends sends;
    for (int k = 1; k <= count && k < list.size(); ++k)
        sends.push_back(startSend(list[0], list[k], subtree(list, k, _fanout), child_level));
    return sends;
}

std::shared_ptr<HierarchicalCommunique::Send> HierarchicalCommunique::startSend(const string& from,
                                                                                const string& to,
                                                                                const Vector<string>& part,
                                                                                int child_level) {
    auto send = std::make_shared<Send>();
    send->subtree = part;
    auto* copy = new HierarchicalCommunique(_source, _destination, _flag);
    copy->_originator = _originator;
    copy->_schedd_host = _schedd_host;
    copy->_came_from = from;
    copy->_fanout = _fanout;
    copy->_level = child_level;
    copy->_destinations = send->subtree;
    copy->data(_data);
    auto* t = new HierarchicalMessageOut(copy, send);
    if (!queue_to(to, _destination, t, send->queue)) send->finish(false);
    return send;
}

int HierarchicalCommunique::finishSends(const Vector<string>& list, Sends& sends) {
    int all = 1;
    for (size_t i = 0; i < sends.size(); ++i) {
        Send& send = *sends[i];
        bool ok = send.wait();
        if (send.queue) send.queue->rel_ref(nullptr);
        send.queue = nullptr;
        if (ok) continue;
        all = 0;
        const string& child = list[static_cast<int>(i) + 1];
        dprintfx(D_ALWAYS, "%s: %s could not send the hierarchical communique to %s.\n", dprintf_command(),
                 list[0].data(), child.data());
        addFailure(child, HierarchicalData::HIC_COMM_ERROR);
        for (int j = 1; j < send.subtree.size(); ++j) addFailure(send.subtree[j], HierarchicalData::HIC_NOT_SEND);
    }
    return all;
}

int HierarchicalCommunique::rootSend() {
    Vector<string> all(0, 5);
    all.insert(_originator);
    for (int i = 0; i < _destinations.size(); ++i) all.insert(_destinations[i]);
    // One root: the first destination gets the whole list and forwards it
    // with the fan-out. When it cannot be reached nobody else is.
    Sends sends;
    if (_destinations.size() > 0) sends.push_back(startSend(_originator, _destinations[0], _destinations, 0));
    int ok = finishSends(all, sends);
    if (_data == nullptr) return ok;
    if (_failed.size() == 0) {
        _data->reportSuccess();
        return ok;
    }
    _data->clearErrorMachines();
    for (int i = 0; i < _failed.size(); ++i) _data->addErrorMachine(_failed[i], _failed_codes[i]);
    _data->reportFailure(_originator.empty() ? nullptr : QvMachine::get_machine(_originator.data()));
    return ok;
}

int HierarchicalCommunique::forward() {
    Sends sends = startSends(_destinations, children(), _level + 1);
    return finishSends(_destinations, sends);
}

void HierarchicalCommunique::rootSendThread(void* arg) {
    auto* hc = static_cast<HierarchicalCommunique*>(arg);
    hc->rootSend();
    hc->rel_ref(nullptr);
}

void HierarchicalCommunique::forwardThread(void* arg) {
    auto* hc = static_cast<HierarchicalCommunique*>(arg);
    hc->forward();
    if (hc->_failed.size() > 0) hc->sendFailureReport();
    hc->rel_ref(nullptr);
}

void HierarchicalCommunique::process() {
    if (_destinations.size() == 0) return;
    Sends sends = startSends(_destinations, children(), _level + 1);
    const string self = _destinations[0];
    auto* delivery = new Delivery(this);
    if (_data)
        _data->deliver(delivery, delivery->status, *this);
    else
        delivery->v();
    int status = HierarchicalData::HIC_OK;
    if (!delivery->await(delivery_timeout_ms.load(), status)) {
        dprintfx(D_ALWAYS, "%s: The delivery on %s did not end in time.\n", dprintf_command(), self.data());
        addFailure(self, HierarchicalData::HIC_DELIVERY_TIMEOUT);
    } else if ((status & HierarchicalData::HIC_FAILURE_MASK) != 0) {
        addFailure(self, status & HierarchicalData::HIC_FAILURE_MASK);
    }
    finishSends(_destinations, sends);
    if (_failed.size() > 0) sendFailureReport();
}

void HierarchicalCommunique::sendFailureReport() {
    auto send = std::make_shared<Send>();
    auto* t = new HierarchicalFailureOut(this, send);
    for (int i = 0; i < _failed.size(); ++i)
        dprintfx(D_ALWAYS, "%s: Reporting hierarchical failure of %s with %s (%d) to %s.\n", dprintf_command(),
                 _failed[i].data(), HierarchicalData::hicErrorString(_failed_codes[i]), _failed_codes[i],
                 reportHost().data());
    if (!queue_to(reportHost(), _source, t, send->queue)) send->finish(false);
    if (!send->wait())
        dprintfx(D_ALWAYS, "%s: Unable to report hierarchical failures to %s.\n", dprintf_command(),
                 reportHost().data());
    if (send->queue) send->queue->rel_ref(nullptr);
}

int HierarchicalCommunique::routeHeader(QvStream& s) {
    int source = _source, destination = _destination;
    if (!s.route(source) || !s.route(destination) || !s.route(_flag) || !s.route(_originator) ||
        !s.route(_schedd_host) || !s.route(_came_from))
        return 0;
    if (s.direction() == XDR_DECODE) {
        if (source < 0 || source >= static_cast<int>(KINDS) || destination < 0 ||
            destination >= static_cast<int>(KINDS))
            return 0;
        _source = static_cast<QV_RouteDaemon>(source);
        _destination = static_cast<QV_RouteDaemon>(destination);
    }
    return 1;
}

int HierarchicalCommunique::routeTree(QvStream& s) {
    if (!s.route(_fanout) || !s.route(_level) || !route_vector(s, _destinations)) return 0;
    // A node must find itself first in its list, below the originator.
    if (s.direction() == XDR_DECODE && (_fanout < 1 || _level < 0 || _destinations.size() == 0)) return 0;
    return 1;
}

int HierarchicalCommunique::routeFailures(QvStream& s) {
    if (!route_vector(s, _failed) || !route_vector(s, _failed_codes)) return 0;
    return _failed.size() == _failed_codes.size() ? 1 : 0;
}

int HierarchicalCommunique::routePayload(QvStream& s) {
    if (s.direction() != XDR_DECODE) {
        if (_data == nullptr) return 0;
        Element* e = _data;
        return s.route(e);
    }
    HierarchicalData::installTypes();
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    auto* d = dynamic_cast<HierarchicalData*>(e);
    if (d == nullptr) {
        Element::discard(e);
        return 0;
    }
    data(d);
    return 1;
}
