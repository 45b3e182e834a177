// Writes the machine report (20) the startd's own encoder makes for a
// node, so that the resource manager's tests read the bytes as the startd
// writes them. Arguments are key=value words:
//   out=PATH        where the report's bytes go (required)
//   name=HOST       the node (required); group=NAME its machine group
//   level=TEXT      the group instance's release level
//   state=TEXT      the startd state; cpus=N, configtime=N, uptime=N,
//   real_memory=N, total_real_memory=N, swap=N (kilobytes)
//   schedd=0|1      whether a schedd runs on the node; startd is always 1
// The first report is a full one; a second may follow with incremental=1
// (only the state and the values named).
//   form=object     the machine object alone, routed for an adapter status
//                   report (191), as it goes inside a connection's record
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "config/QvMachineGroup.h"
#include "config/QvMachineGroupInstance.h"
#include "fwork/AllCommands.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "startd/SendContextOutboundTransaction.h"
#include "startd/StartdMachine.h"

int main(int argc, char** argv) {
    std::map<std::string, std::string> a;
    for (int i = 1; i < argc; ++i) {
        std::string w(argv[i]);
        const size_t eq = w.find('=');
        if (eq == std::string::npos) return 2;
        a[w.substr(0, eq)] = w.substr(eq + 1);
    }
    if (a["out"].empty() || a["name"].empty()) return 2;

    auto* m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine(a["name"].c_str()));
    m->get_ref("startd_report");
    StartdMachine::setLocal(m);
    QvMachineGroup* g = nullptr;
    if (!a["group"].empty()) {
        g = new QvMachineGroup(a["group"].c_str());
        g->get_ref("startd_report");
        m->assign_machine_group(g);
    }
    m->noteMachineGroup();
    auto* gi = new QvMachineGroupInstance;
    gi->set_name(g ? g->generateInstanceName() : string("none"));
    gi->addMember(m);
    m->set_machine_group_instance(gi);

    const bool incremental = a["incremental"] == "1";
    if (incremental) {
        m->resetChangeBits();
        gi->resetChangeBits();
    } else {
        m->setChangeBits();
        gi->setChangeBits();
        m->set_startd_runs_here(1);
        m->setChangebit(QV_VarStartdRunsHere);
        m->set_schedd_runs_here(a["schedd"] == "1" ? 1 : 0);
        m->setChangebit(QV_VarScheddRunsHere);
    }
    if (a.count("level")) gi->set_level(a["level"].c_str());
    m->set_startd_state(a.count("state") ? a["state"].c_str() : "Idle");
    auto num = [&](const char* k, auto set) {
        if (a.count(k)) set(std::atoll(a[k].c_str()));
    };
    num("cpus", [&](long long v) { m->set_cpus(static_cast<int>(v)); });
    num("configtime", [&](long long v) { m->set_startd_configtime(static_cast<int>(v)); });
    num("uptime", [&](long long v) { m->set_startd_up_time(static_cast<int>(v)); });
    num("real_memory", [&](long long v) { m->set_real_memory(v); });
    num("total_real_memory", [&](long long v) { m->set_total_real_memory(v); });
    num("swap", [&](long long v) {
        gi->set_swap_space(v);
        m->set_swap_space(v);
    });

    int rc = 0;
    if (a["form"] == "object") {
        datum d{};
        {
            QvStream s(&d, XDR_ENCODE);
            s.routeFlag(OutboundTransAction::makeRouteFlag(QV_XactStartd, QV_XactRegMgr, AdapterStatusCmd));
            Element* e = m;
            if (!s.route(e) || !s.endofrecord(TRUE)) rc = 3;
        }
        // A memory stream is record-marked: only the fragments' contents go
        // on the wire inside the connection's own record.
        std::string body;
        for (size_t at = 0; rc == 0 && at + 4 <= static_cast<size_t>(d.dsize);) {
            const auto* p = reinterpret_cast<const unsigned char*>(d.dptr + at);
            const size_t n = (static_cast<size_t>(p[0] & 0x7f) << 24) | (static_cast<size_t>(p[1]) << 16) |
                             (static_cast<size_t>(p[2]) << 8) | p[3];
            if (at + 4 + n > static_cast<size_t>(d.dsize)) rc = 3;
            else body.append(d.dptr + at + 4, n);
            at += 4 + n;
        }
        std::free(d.dptr);
        FILE* f = rc == 0 ? std::fopen(a["out"].c_str(), "wb") : nullptr;
        if (rc == 0 && f == nullptr) rc = 4;
        if (f != nullptr) {
            if (std::fwrite(body.data(), 1, body.size(), f) != body.size()) rc = 5;
            std::fclose(f);
        }
    } else {
        // dest=2: written for a region manager (default: the resource manager).
        SendContextOutboundTransaction t(a.count("dest") ? std::atoi(a["dest"].c_str()) : 1);
        FILE* f = t.buffered() ? std::fopen(a["out"].c_str(), "wb") : nullptr;
        if (!t.buffered()) {
            rc = 3;
        } else if (f == nullptr) {
            rc = 4;
        } else {
            const size_t n = static_cast<size_t>(t.data().dsize);
            if (std::fwrite(t.data().dptr, 1, n, f) != n) rc = 5;
            std::fclose(f);
        }
    }
    StartdMachine::setLocal(nullptr);
    m->set_machine_group_instance(nullptr);
    m->assign_machine_group(nullptr);
    m->rel_ref("startd_report");
    if (g != nullptr) g->rel_ref("startd_report");
    return rc;
}
