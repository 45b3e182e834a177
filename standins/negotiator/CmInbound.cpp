#include "CmInbound.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "CmJournal.h"
#include "CmOutbound.h"
#include "FairShare/FairShareHashtable.h"
#include "Negotiator.h"
#include "api/common/QvHoldParms.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRunpolicy.h"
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
        // The cluster's energy-aware data: recorded only, its form is the
        // resource manager's and power-aware dispatch comes with the power work.
        stream->skiprecord();
        CmJournal::the().write("in", command_, peer(), "");
        break;
    case SendChgPowerStateRetCodeCmd: powerStates(); break;
    case HoldCmd: holdRequest(); break;
    case StepLimitCmd: stepLimit(); break;
    case WzBlockFreeCmd: {
        std::string sid, block;
        if (!stream->route(sid) || !stream->route(block)) {
            CmJournal::the().write("in", command_, peer(), sid, {{"error", "undecodable"}});
            status_ = 0;
            break;
        }
        CmJournal::the().write("in", command_, peer(), sid, {{"block", block}}, 1);
        if (!send_ack(1)) status_ = 0;
        break;
    }
    case FlushCmd:
    case SendCMDaemonsRunsHereCmd:
    case ControlLogCmd:
    case ControlSavelogCmd:
    case DumplogsCmd:
    case DumplocksCmd:
    case ProtocolResetCmd: masterControl(); break;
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
    datum d{nullptr, 0};
    const bool ok = stream->route(&d);
    if (!ok) {
        std::free(d.dptr);
        CmJournal::the().write("in", command_, peer(), "", {{"error", "undecodable"}});
        status_ = 0;
        return;
    }
    // The report is the schedd's machine object, encoded under the schedd's
    // route word to the central manager.
    CmJournal::Fields f{{"bytes", std::to_string(d.dsize)}};
    {
        QvStream in(&d, XDR_DECODE);
        in.routeFlag(OutboundTransAction::makeRouteFlag(QV_XactSchedd, QV_XactCM, ScheddInfoTransaction));
        Element* e = nullptr;
        QvMachine* m = nullptr;
        if (d.dsize > 0 && Element::route_decode(in, e)) {
            m = dynamic_cast<QvMachine*>(e);
            if (m == nullptr) Element::discard(e);
        }
        if (m != nullptr) {
            m->get_ref("CmInbound");
            const QvMachine::ScheddCounts c = m->scheddCounts();
            f.insert(f.end(), {{"running", std::to_string(c.running)},
                               {"pending", std::to_string(c.pending)},
                               {"starting", std::to_string(c.starting)},
                               {"idle", std::to_string(c.idle)},
                               {"unexpanded", std::to_string(c.unexpanded)},
                               {"held", std::to_string(c.held)},
                               {"removed", std::to_string(c.removed)},
                               {"remove_pending", std::to_string(c.remove_pending)},
                               {"completed", std::to_string(c.completed)},
                               {"not_run", std::to_string(c.not_run)},
                               {"state", std::to_string(c.state)},
                               {"steps", std::to_string(c.total_jobs)}});
            m->rel_ref("CmInbound");
        } else {
            f.push_back({"counts", "undecodable"});
        }
    }
    std::free(d.dptr);
    Negotiator* n = Negotiator::the();
    n->table().scheddUp(peer(), true);
    CmJournal::the().write("in", command_, peer(), "", f, n->fairShareInterval());
    if (!send_ack(n->fairShareInterval())) status_ = 0;
    n->wake();
}

void CmInbound::fairShare() {
    std::string name;
    FairShareHashtable table;
    if (!stream->route(name) || !table.route(*stream)) {
        CmJournal::the().write("in", command_, peer(), "", {{"table", name}, {"error", "undecodable"}});
        status_ = 0;
        return;
    }
    stream->skiprecord();
    // Each entry as name:type:cpu, in name order so that the line is stable.
    std::vector<std::string> entries;
    table.forEach([&entries](const FairShareData& fs) {
        char cpu[32];
        std::snprintf(cpu, sizeof cpu, "%.0f", fs.cpu());
        entries.push_back(std::string(fs.name().data()) + ":" + std::to_string(fs.type()) + ":" + cpu);
    });
    std::sort(entries.begin(), entries.end());
    std::string list;
    for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
    const int interval = Negotiator::the()->fairShareInterval();
    CmJournal::Fields f{{"table", name}, {"entries", std::to_string(entries.size())}};
    if (!list.empty()) f.push_back({"usage", list});
    CmJournal::the().write("in", command_, peer(), "", f, interval);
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
    int slots;  // 0: the machine names none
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
            QvRunpolicy* policy = m->getCurrentRunpolicy();
            const int slots = policy != nullptr ? policy->max_starters() : 0;
            if (v < 0 || slots < 0) bad = true;
            const std::string state = m->startd_state().data();
            out.push_back({m->name().data(), v, state == "Idle" || state == "Running", slots});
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
        for (const Forwarded& f : machines) Negotiator::the()->table().updateMachine(f.name, f.version, f.available, f.slots);
    // Each machine as name:version:available:slots.
    std::string list;
    for (const Forwarded& f : machines)
        list += (list.empty() ? "" : ",") + f.name + ":" + std::to_string(f.version) + ":" +
                (f.available ? "1" : "0") + ":" + std::to_string(f.slots);
    CmJournal::Fields f{{"groups", std::to_string(groups)},
                        {"machines", std::to_string(machines.size())},
                        {"applied", whole ? "1" : "0"}};
    if (!list.empty()) f.push_back({"list", list});
    CmJournal::the().write("in", command_, peer(), "", f);
    if (!ok) status_ = 0;
    if (whole) Negotiator::the()->wake();
}

void CmInbound::holdRequest() {
    Element* e = nullptr;
    if (!Element::route_decode(*stream, e)) {
        CmJournal::the().write("in", command_, peer(), "", {{"error", "undecodable"}});
        status_ = 0;
        return;
    }
    auto* parms = dynamic_cast<QvHoldParms*>(e);
    if (parms == nullptr) {
        Element::discard(e);
        CmJournal::the().write("in", command_, peer(), "", {{"error", "not_hold_parameters"}});
        status_ = 0;
        return;
    }
    parms->get_ref("CmInbound");
    stream->skiprecord();
    std::vector<std::string> steps, jobs;
    std::string stepText, jobText;
    for (int i = 0; i < parms->stepList.size(); ++i) {
        steps.push_back(parms->stepList[i].data());
        stepText += (stepText.empty() ? "" : ",") + steps.back();
    }
    for (int i = 0; i < parms->jobList.size(); ++i) {
        jobs.push_back(parms->jobList[i].data());
        jobText += (jobText.empty() ? "" : ",") + jobs.back();
    }
    const int type = parms->holdType;
    // The user of the request is journaled, its authentication data never.
    const std::string user = parms->getName().data();
    parms->rel_ref("CmInbound");
    const bool release = type == QV_HOLD_RELEASE || type == QV_HOLD_REL_MOVE_JOB;
    Negotiator* n = Negotiator::the();
    const int changed = n->table().hold(peer(), steps, jobs, release);
    CmJournal::Fields f{{"type", std::to_string(type)}, {"user", user}};
    if (!stepText.empty()) f.push_back({"steps", stepText});
    if (!jobText.empty()) f.push_back({"jobs", jobText});
    f.push_back({"changed", std::to_string(changed)});
    CmJournal::the().write("in", command_, peer(), "", f, 1);
    if (!send_ack(1)) status_ = 0;
    if (changed > 0 && release) n->wake();
}

void CmInbound::powerStates() {
    // The nodes' new power states: a count, the names, then one code each.
    int count = 0;
    bool ok = stream->route(count) && count >= 0 && count <= MaxPowerNodes;
    std::vector<std::string> names;
    for (int i = 0; ok && i < count; ++i) {
        std::string name;
        ok = stream->route(name);
        names.push_back(name);
    }
    std::string list;
    std::vector<int> codes;
    for (int i = 0; ok && i < count; ++i) {
        int code = 0;
        ok = stream->route(code);
        codes.push_back(code);
        list += (list.empty() ? "" : ",") + names[i] + ":" + std::to_string(code);
    }
    if (!ok) {
        CmJournal::the().write("in", command_, peer(), "", {{"error", "undecodable"}});
        status_ = 0;
        return;
    }
    stream->skiprecord();
    // The states go into the table before the line is journalled: a test
    // that read the line sees them in the next order.
    for (int i = 0; i < count; ++i) Negotiator::the()->table().powerState(names[i], codes[i]);
    CmJournal::Fields f{{"nodes", std::to_string(count)}};
    if (!list.empty()) f.push_back({"states", list});
    CmJournal::the().write("in", command_, peer(), "", f);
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

void CmInbound::masterControl() {
    CmJournal::Fields f;
    bool ok = true;
    bool answers = false;
    switch (command_) {
    case SendCMDaemonsRunsHereCmd: {
        int startd = 0, schedd = 0;
        ok = stream->route(startd) && stream->route(schedd);
        f.push_back({"startd", std::to_string(startd)});
        f.push_back({"schedd", std::to_string(schedd)});
        break;
    }
    case ControlLogCmd:
    case ControlSavelogCmd: {
        // The sender reads one int back, as from any daemon.
        answers = true;
        Element* e = nullptr;
        ok = Element::route_decode(*stream, e) && e != nullptr;
        int value = 0;
        if (ok && e->sub_type() == QV_IntegerType && e->to_int(value))
            f.push_back({"value", std::to_string(value)});
        else if (ok)
            f.push_back({"value", "not_an_integer"});
        if (e) Element::discard(e);
        break;
    }
    case ProtocolResetCmd: {
        std::string host;
        int version = 0, first = 0, second = 0;
        ok = stream->route(host) && stream->route(version) && stream->route(first) && stream->route(second);
        f.push_back({"host", host});
        f.push_back({"version", std::to_string(version)});
        std::string words = std::to_string(first);
        words += ",";
        words += std::to_string(second);
        f.push_back({"words", words});
        break;
    }
    default: break;  // 47, 170, 229: an empty record
    }
    if (!ok) {
        f.push_back({"error", "undecodable"});
        CmJournal::the().write("in", command_, peer(), "", f);
        status_ = 0;
        return;
    }
    stream->skiprecord();
    CmJournal::the().write("in", command_, peer(), "", f, answers ? 1 : CmJournal::NoAnswer);
    if (answers && !send_ack(1)) status_ = 0;
}
