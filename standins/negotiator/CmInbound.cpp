#include "CmInbound.h"

#include <atomic>
#include <cstdlib>

#include "CmJournal.h"
#include "CmOutbound.h"
#include "Negotiator.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "job/Job.h"
#include "sdo/stream/QvStream.h"

namespace {
// The bindings handed to jobs of recurring reservations, one per return.
std::atomic<int> last_binding{0};
}  // namespace

std::string CmInbound::peer() const { return machine ? std::string(machine->name().data()) : std::string(); }

void CmInbound::answer(int ack, const std::string& id, const std::string& detail) {
    CmJournal::Fields f;
    if (!detail.empty()) f.push_back({"note", detail});
    CmJournal::the().write("in", command_, peer(), id, f, ack);
    if (!send_ack(ack)) status_ = 0;
}

void CmInbound::do_command() {
    stream->decode();
    switch (command_) {
    case JobNewCmd:
    case RecurringJobArrivedCmd: jobNew(); break;
    case ScheddInfoTransaction: scheddInfo(); break;
    case SendFairShareDataCmd: fairShare(); break;
    case ScheddResetCmd:
        // The schedd starts afresh: learn its jobs again; no answer.
        CmJournal::the().write("in", command_, peer(), "");
        Negotiator::the()->table().scheddUp(peer(), true);
        Negotiator::the()->resync(peer());
        break;
    case ScheddShutdownCmd:
        CmJournal::the().write("in", command_, peer(), "");
        Negotiator::the()->table().scheddUp(peer(), false);
        break;
    case SendHeartbeatStatusCmd: countedBytes(true); break;
    case ForwardStartdInfoTransaction: machinesForwarded(); break;
    case Negotiator::SendEnergyAwareInfoCmd:
    case SendChgPowerStateRetCodeCmd:
        // Recorded only: power-aware dispatch comes with the power work.
        stream->skiprecord();
        CmJournal::the().write("in", command_, peer(), "");
        break;
    case StepLimitCmd: stepLimit(); break;
    default: stepNotice(); break;
    }
}

void CmInbound::jobNew() {
    Element* e = nullptr;
    if (!Element::route_decode(*stream, e)) {
        // Nothing is added and nothing answered: the next resync brings it.
        CmJournal::the().write("in", command_, peer(), "", {{"error", "undecodable_job"}});
        status_ = 0;
        return;
    }
    Job* job = dynamic_cast<Job*>(e);
    if (job == nullptr) {
        Element::discard(e);
        CmJournal::the().write("in", command_, peer(), "", {{"error", "not_a_job"}});
        status_ = 0;
        return;
    }
    job->get_ref("CmInbound");
    Element* end = nullptr;
    const bool ended = Element::route_decode(*stream, end);
    if (ended) Element::discard(end);
    if (!ended) {
        CmJournal::the().write("in", command_, peer(), job->id().data(), {{"error", "no_ending_integer"}});
        job->rel_ref("CmInbound");
        status_ = 0;
        return;
    }
    const int steps = Negotiator::the()->table().addJob(job, peer());
    const std::string id = job->id().data();
    job->rel_ref("CmInbound");
    if (command_ == RecurringJobArrivedCmd) {
        // The job's next occurrence: a new binding, then the acknowledgement,
        // in one record.
        int binding = ++last_binding;
        int ack = 1;
        CmJournal::the().write("in", command_, peer(), id,
                               {{"steps", std::to_string(steps)}, {"binding", std::to_string(binding)}}, 1);
        stream->encode();
        if (!stream->route(binding) || !stream->route(ack) || !stream->endofrecord(TRUE)) status_ = 0;
    } else {
        CmJournal::the().write("in", command_, peer(), id, {{"steps", std::to_string(steps)}}, 1);
        if (!send_ack(1)) status_ = 0;
    }
    Negotiator::the()->wake();
}

void CmInbound::stepNotice() {
    std::string sid;
    int dispatched = 0;
    if (!stream->route(sid) || !stream->route(dispatched)) {
        CmJournal::the().write("in", command_, peer(), sid, {{"error", "undecodable"}});
        status_ = 0;
        return;
    }
    CmJournal::Fields f{{"dispatched", std::to_string(dispatched)}};
    int code = 0;
    int hold_and_vacate = 0;
    std::string rejecting;
    if (command_ == JobCompletedCmd) {
        if (!stream->route(code)) status_ = 0;
        f.push_back({"code", std::to_string(code)});
    } else if (command_ == JobRejectedCmd) {
        if (!stream->route(rejecting)) status_ = 0;
        f.push_back({"machine", rejecting});
    } else if (command_ == JobVacatedCmd && remoteVersion() > 201) {
        if (!stream->route(hold_and_vacate)) status_ = 0;
        f.push_back({"hold_and_vacate", std::to_string(hold_and_vacate)});
    }
    if (status_ == 0) {
        f.push_back({"error", "undecodable"});
        CmJournal::the().write("in", command_, peer(), sid, f);
        return;
    }
    Negotiator* n = Negotiator::the();
    const bool applied = n->table().notice(command_, sid, dispatched, peer(), rejecting, hold_and_vacate,
                                           n->backoff(), time(nullptr));
    f.push_back({"applied", applied ? "1" : "0"});
    CmJournal::the().write("in", command_, peer(), sid, f, 1);
    if (!send_ack(1)) status_ = 0;
    if (applied) n->wake();
}

void CmInbound::scheddInfo() {
    datum d;
    const bool ok = stream->route(&d);
    const int size = d.dsize;
    std::free(d.dptr);
    if (!ok) {
        CmJournal::the().write("in", command_, peer(), "", {{"error", "undecodable"}});
        status_ = 0;
        return;
    }
    Negotiator* n = Negotiator::the();
    n->table().scheddUp(peer(), true);
    CmJournal::the().write("in", command_, peer(), "", {{"bytes", std::to_string(size)}}, n->fairShareInterval());
    if (!send_ack(n->fairShareInterval())) status_ = 0;
    n->wake();
}

void CmInbound::fairShare() {
    std::string table;
    if (!stream->route(table)) {
        CmJournal::the().write("in", command_, peer(), "", {{"error", "undecodable"}});
        status_ = 0;
        return;
    }
    // The table's entries are recorded by their size only.
    stream->skiprecord();
    const int interval = Negotiator::the()->fairShareInterval();
    CmJournal::the().write("in", command_, peer(), "", {{"table", table}}, interval);
    stream->encode();
    if (!send_ack(interval)) status_ = 0;
}

void CmInbound::countedBytes(bool reply) {
    datum d;
    const bool ok = stream->route(&d);
    const int size = d.dsize;
    std::free(d.dptr);
    if (!ok) {
        CmJournal::the().write("in", command_, peer(), "", {{"error", "undecodable"}});
        status_ = 0;
        return;
    }
    CmJournal::Fields f{{"bytes", std::to_string(size)}};
    CmJournal::the().write("in", command_, peer(), "", f, reply ? 1 : CmJournal::NoAnswer);
    if (reply && !send_ack(1)) status_ = 0;
}

namespace {

// The route word the resource manager encodes its machine groups under.
constexpr RouteFlag_t MachineGroupsRoute = 0xc30000e4;

struct Forwarded {
    std::string name;
    int version;
    bool available;
};

// The machines of a forwarded buffer: group name and group pairs closed by
// "END". False, and nothing to apply, when the buffer is not whole.
bool readGroups(datum& d, std::vector<Forwarded>& out, int& groups) {
    QvStream in(&d, XDR_DECODE);
    in.routeFlag(MachineGroupsRoute);
    for (;;) {
        std::string name;
        if (!in.route(name)) return false;
        if (name == "END") return true;
        Element* e = nullptr;
        if (!Element::route_decode(in, e)) return false;
        auto* g = dynamic_cast<QvMachineGroup*>(e);
        if (g == nullptr) {
            Element::discard(e);
            return false;
        }
        g->get_ref("CmInbound");
        ++groups;
        bool bad = false;
        auto take = [&](QvMachine* m) {
            const int v = m->getLastKnownVersion();
            if (v < 0) bad = true;
            const std::string state = m->startd_state().data();
            out.push_back({m->name().data(), v, state == "Idle" || state == "Running"});
        };
        g->traverseMemberMachines(take, NONE);
        g->rel_ref("CmInbound");
        if (bad) return false;
    }
}

}  // namespace

void CmInbound::machinesForwarded() {
    datum d;
    const bool ok = stream->route(&d);
    std::vector<Forwarded> machines;
    int groups = 0;
    const bool whole = ok && d.dsize > 0 && readGroups(d, machines, groups);
    std::free(d.dptr);
    if (whole)
        for (const Forwarded& f : machines) Negotiator::the()->table().updateMachine(f.name, f.version, f.available, 0);
    CmJournal::the().write("in", command_, peer(), "",
                           {{"groups", std::to_string(groups)},
                            {"machines", std::to_string(machines.size())},
                            {"applied", whole ? "1" : "0"}});
    if (!ok) status_ = 0;
    if (whole) Negotiator::the()->wake();
}

void CmInbound::stepLimit() {
    std::string sid;
    int type = 0;
    if (!stream->route(sid) || !stream->route(type)) {
        CmJournal::the().write("in", command_, peer(), sid, {{"error", "undecodable"}});
        status_ = 0;
        return;
    }
    CmJournal::the().write("in", command_, peer(), sid, {{"limit", std::to_string(type)}}, 1);
    if (!send_ack(1)) status_ = 0;
    Negotiator* n = Negotiator::the();
    int port = n->table().machinePort(peer());
    if (port <= 0) port = Negotiator::DefaultStartdPort;
    n->send(peer(), port, CmOutbound::stepLimit(peer(), sid, type));
}
