#include "schedd/StartdVerifyRequestInboundTransaction.h"

#include "config/QvMachine.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/LogText.h"
#include "util/Vector.h"
#include "util/dprintf.h"

namespace {
constexpr const char* CollectLabel =
    "static void StartdVerifyRequestInboundTransaction::collectStepsToVerify(ScheddStep*, void*)";
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }

bool verifiable(Step::state_code s) {
    const int n = static_cast<int>(s);
    return (n >= 1 && n <= 7) || (n >= 21 && n <= 26);
}
}  // namespace

StartdVerifyRequestInboundTransaction::~StartdVerifyRequestInboundTransaction() { releaseSteps(); }

void StartdVerifyRequestInboundTransaction::set_thread_control() { Thread::loseControl(); }

void StartdVerifyRequestInboundTransaction::releaseSteps() {
    for (auto& e : startd_steps_to_verify) e.second->rel_stepRef(CollectLabel);
    startd_steps_to_verify.clear();
}

void StartdVerifyRequestInboundTransaction::collectStepsToVerify(ScheddStep* ss, void* t) {
    auto* self = static_cast<StartdVerifyRequestInboundTransaction*>(t);
    const std::string id = ss->ssid().c_str();
    if (self->startd_steps_to_verify.emplace(id, ss).second) ss->get_stepRef(CollectLabel);
    else dprintfx(D_FULLDEBUG, "%s: Step %s was previously stored.\n", __PRETTY_FUNCTION__, id.c_str());
}

void StartdVerifyRequestInboundTransaction::do_command() {
    const char* fn = "virtual void StartdVerifyRequestInboundTransaction::do_command()";
    const char* peer = machine != nullptr ? machine->name().c_str() : "";
    stream->decode();
    int count = 0;
    if (!(status_ = stream->route(count) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive host list count from %s.\n", fn, peer);
        return;
    }
    Vector<string> hosts(0, 5);
    string joined;
    for (int i = 0; i < count; ++i) {
        string h;
        if (!(status_ = stream->route(h) ? 1 : 0)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive startd host name.\n", fn);
            return;
        }
        if (i > 0) joined += string(", ");
        joined += h;
        hosts.insert(h);
    }
    if (count > 0) dprintfx(D_DAEMON, "%s: startd host names received from %s, %s.\n", fn, peer, joined.c_str());
    if (!(status_ = send_ack(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot send acknowledgment to %s.\n", fn, peer);
        return;
    }
    for (int i = 0; i < hosts.size(); ++i) {
        QvMachine* m = QvMachine::find_machine(hosts[i].c_str());
        ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m);
        if (sm == nullptr) dprintfx(D_ALWAYS, "%s: Cannot verify with unknown machine %s.\n", fn, logText(hosts[i]).c_str());
        else sm->scanQueuedSteps(&collectStepsToVerify, this);
        if (m != nullptr) m->rel_ref(fn);
    }
    RkDaemon* d = theDaemon();
    for (auto& e : startd_steps_to_verify) {
        ScheddStep* ss = e.second;
        ss->Lock(fn);
        RkStep* step = ss->step();
        if (step != nullptr && verifiable(step->state()) && d != nullptr) {
            dprintfx(D_ALWAYS, "%s: Verifying status of step %s with startds.\n", fn, e.first.c_str());
            d->sendCommands(ss, step, 55, nullptr);
        }
        ss->UnLock(fn);
    }
    releaseSteps();
}
