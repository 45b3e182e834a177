// The machine status records: what the machine listings read of a machine.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/common/QvrQuery.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "config/QvMachine.h"
#include "config/QvRegion.h"
#include "config/QvResource.h"
#include "config/QvRunclass.h"
#include "config/QvRunpolicy.h"
#include "util/QvError.h"

namespace {

// The resource set support types as the machine holds them.
const char* rsetName(int t) {
    switch (t) {
    case 0: return "RSET_MCM_AFFINITY";
    case 1: return "RSET_CONS_CPUS";
    case 2: return "RSET_USER_DEFINED";
    default: break;
    }
    return "RSET_NONE";
}
constexpr int RsetMcmAffinity = 0;
constexpr int RsetConsCpus = 1;

// A resource's text: its name ("+" when the startd reported the total) and
// its value; bit 2 of the result for a total from the startd.
int resourceDisplay(const QvResource& r, std::string& out) {
    out = r.name().data();
    int bits = 0;
    if (r.resourcesFromStartd()) {
        out += "+";
        bits |= 2;
    }
    out += "(";
    out += std::to_string(r.initial());
    out += ")";
    return bits;
}

// The consumable resource text, each distinct entry once, joined by blanks
// and cut before it would pass limit characters (0: no limit).
char* consumableText(QvMachine* m, size_t limit) {
    std::vector<std::string> entries;
    QvResourceList& list = m->resourceList();
    const int rset = m->get_rset_support_type();
    const bool ib = isMachineHasIBswitchAdapters(m) != 0;
    for (int i = 0; i < list.size(); ++i) {
        QvResource* r = list.at(i);
        if (r == nullptr) continue;
        std::string entry;
        if ((rset == RsetMcmAffinity || rset == RsetConsCpus) && strcasecmp(r->name().data(), "ConsumableCpus") == 0) {
            // The CPU managers' texts do not travel yet: the name alone.
            entry = r->name().data();
        } else if (strcasecmp(r->name().data(), "RDMA") == 0 && ib) {
            continue;
        } else {
            const int bits = resourceDisplay(*r, entry);
            if (bits & 2) resources_from_startd = 1;
            if (bits & 4) resource_generated = 1;
        }
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
    }
    std::string text;
    for (const std::string& e : entries) {
        std::string piece;
        if (!text.empty()) piece = " ";
        piece += e;
        if (limit != 0 && text.size() + piece.size() > limit) break;
        text += piece;
    }
    return dupText(text.c_str());
}

void freeShort(MACH_STATUS_SHORT* s) {
    char** texts[] = {&s->name, &s->schedd_state, &s->startd_state, &s->arch, &s->op_sys, &s->consumable_res, &s->mcms};
    for (char** t : texts) {
        std::free(*t);
        *t = nullptr;
    }
}

// "Drain" is told apart by the running tasks.
const char* startdWord(const string& state, int running) {
    if (strcmp(state.data(), "Drain") == 0) return running != 0 ? "Draining" : "Drained";
    return state.data();
}

}  // namespace

const char* ScheddStateWord(int state) {
    switch (state) {
    case scheddRunning: return "Avail";
    case scheddDrained: return "Drained";
    case scheddDraining: return "Draining";
    case scheddFlushed: return "Flushed";
    case scheddFlushing: return "Flushing";
    case scheddDown: return "Down";
    default: break;
    }
    return "Unknown";
}

// "(???)", written so that it is no trigraph.
const char* const UnknownWord = "(?" "?" "?)";

const char* ShortenState(const char* state) {
    static const char* const Table[][2] = {
        {"Avail", "Avail"},   {"Running", "Run"},  {"Busy", "Busy"},        {"Suspend", "Suspnd"},
        {"Killed", "Kill"},   {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},  {"Down", "Down"},
        {"None", "None"},     {"Flush", "Flush"},  {"Drained", "Drned"},    {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    if (state == nullptr) return UnknownWord;
    for (const auto& row : Table)
        if (strcasecmp(state, row[0]) == 0) return row[1];
    return UnknownWord;
}

int isMachineHasIBswitchAdapters(QvMachine* /*qv_machine*/) {
    // The adapter kinds do not travel on the machine answer yet.
    return 0;
}

void CreateMachStatusShort(QvMachine* m, MACH_STATUS_SHORT* s, string /*cluster_name*/) {
    freeShort(s);
    s->name = dupText(m->name().data());
    const int schedd = m->get_schedd_state();
    s->schedd_avail = schedd == scheddDown ? 0 : 1;
    s->startd_avail = strcmp(m->startd_state().data(), "Down") == 0 ? 0 : 1;
    s->schedd_state = dupText(ScheddStateWord(schedd));
    const QvMachine::ScheddCounts c = m->scheddCounts();
    s->schedd_jobq = c.total_jobs;
    s->jobs_scheduled = std::max(c.pending, 0) + std::max(c.starting, 0) + std::max(c.running, 0) +
                        std::max(c.remove_pending, 0);
    s->startd_jobs_running = m->startd_running();
    s->startd_state = dupText(startdWord(m->startd_state(), s->startd_jobs_running));
    s->load_avg = m->load_average() < 0 ? 0.0 : m->load_average();
    s->kbd_idle = std::min(m->keyboard_idle(), 9999);
    s->arch = dupText(m->architecture().data());
    s->op_sys = dupText(m->opsys().data());
    s->virt_mem = m->swap_space();
    s->real_mem = m->real_memory();
    s->exe_disk = m->disk();
    s->cpus = m->cpus();
    s->custom_metric = m->custom_metric();
    s->consumable_res = consumableText(m, W_option ? 0 : 2048);
    // The MCM texts do not travel yet: the field stays null.
    s->supernode = m->super_node();
}

void CreateMachStatusLong(QvMachine* m, MACH_STATUS_LONG* s, string /*cluster_name*/, QvCluster* /*cluster*/,
                          QvRegion* region, void* rm_handle) {
    setText(s->name, m->name().data());
    setText(s->full_name, m->name().data());
    const int schedd = m->get_schedd_state();
    s->schedd_avail = schedd == scheddDown ? 0 : 1;
    s->startd_avail = strcmp(m->startd_state().data(), "Down") == 0 ? 0 : 1;
    setText(s->schedd_state, ScheddStateWord(schedd));
    s->startd_jobs_running = m->startd_running();
    setText(s->startd_state, startdWord(m->startd_state(), s->startd_jobs_running));
    setText(s->arch, m->architecture().data());
    setText(s->op_sys, m->opsys().data());

    QvRunpolicy* policy = m->getCurrentRunpolicy();
    if (policy != nullptr && !policy->start_expr().empty()) setText(s->start_expr, policy->start_expr().data());

    s->virt_mem = m->swap_space();
    s->real_mem = m->real_memory();
    s->entered_cur_state = m->startd_enteredstate();
    s->exe_disk = m->disk();
    s->kbd_idle = std::min(m->keyboard_idle(), 9999);
    s->tmp = m->tmp();
    s->load_avg = m->load_average() < 0 ? 0.0 : m->load_average();
    s->free_real_memory = m->free_real_memory();
    s->pages_freed = m->pages_freed();
    s->pages_scanned = m->pages_scanned();
    s->pages_paged_in = m->pages_paged_in();
    s->pages_paged_out = m->pages_paged_out();
    s->large_page_size = m->large_page_size();
    s->large_page_count = m->large_page_count();
    s->large_page_free = m->large_page_free();
    s->total_real_mem = m->total_real_memory();

    if (region != nullptr) {
        s->adapter_heartbeat_interval = region->get_adapterHeartbeatInterval();
        s->adapter_heartbeat_retries = region->get_adapterHeartbeatRetries();
    }
    const string myRegion = m->getMyRegion();
    if (!myRegion.empty()) setText(s->region, myRegion.data());

    std::string pools;
    const Vector<int>& pl = m->pool_list();
    for (int i = 0; i < pl.size(); ++i) {
        pools += std::to_string(pl[i]);
        pools += " ";
    }
    setText(s->pool_list, pools.c_str());
    std::free(s->consumable_res);
    s->consumable_res = consumableText(m, 2048);
    setText(s->rset_sup_type, rsetName(m->get_rset_support_type()));
    // Adapters, fabric connectivity and MCMs do not travel yet: empty texts.
    setText(s->adapter_list, "");
    setText(s->switchConnectivity, "");

    std::string features;
    const Vector<string>& fl = m->feature_list();
    for (int i = 0; i < fl.size(); ++i) {
        features += fl[i].data();
        features += " ";
    }
    setText(s->feature_list, features.c_str());

    std::string classes;
    std::vector<std::string> steps;
    if (policy != nullptr) {
        int slotLimit = policy->max_starters() < 0 ? 2147483647 : policy->max_starters();
        if (m->startd_runs_here() == 0) slotLimit = 0;
        ContextList<QvRunclass>& list = policy->runclasses();
        ContextList<QvRunclass>::cursor_t cur = nullptr;
        for (QvRunclass* c = list.next(cur); c != nullptr; c = list.next(cur)) {
            const int n = std::min(c->max_jobs(), slotLimit);
            if (n != 0) {
                classes += c->name().data();
                classes += "(";
                classes += std::to_string(n);
                classes += ") ";
            }
            const Vector<string>& ids = c->step_list();
            for (int j = 0; j < ids.size(); ++j) {
                const std::string id = ids[j].data();
                if (std::find(steps.begin(), steps.end(), id) == steps.end()) steps.push_back(id);
            }
        }
        s->max_tasks = policy->max_starters();
        s->prestarted_starters = policy->prestarted_starters();
        s->max_dstg_tasks = policy->max_dstg_starters() < 0 ? 2147483647 : policy->max_dstg_starters();
    }
    setText(s->config_classes, classes.c_str());
    std::string ids;
    for (const std::string& id : steps) {
        if (!ids.empty()) ids += " ";
        ids += id;
    }
    setText(s->step_ids, ids.c_str());

    s->config_time_stamp = s->startd_avail == 1 ? m->startd_configtime() : 0;
    s->cpus = m->cpus();
    s->speed = m->machine_speed();
    setText(s->subnet, m->subnet().data());
    s->master_mach_prio = m->master_node_exclusive() != 0 ? 1.0 : 0.0;
    s->custom_metric = m->custom_metric();

    const QvMachine::ScheddCounts c = m->scheddCounts();
    s->schedd_running = c.running;
    s->schedd_pending = c.pending;
    s->schedd_starting = c.starting;
    s->schedd_idle = c.idle;
    s->schedd_unexpanded = c.unexpanded;
    s->schedd_held = c.held;
    s->schedd_removed = c.removed;
    s->schedd_removed_pending = c.remove_pending;
    s->schedd_completed = c.completed;
    s->schedd_jobq = c.total_jobs;
    s->time_stamp = m->get_time_stamp();

    const int smt = m->smt_state();
    setText(s->smt_state, smt == 1 || smt == 2 ? "Enabled" : (smt == 0 ? "Disabled" : "Not Supported"));
    const char* power = "Pending";
    switch (m->PowerFlags()) {
    case PowerWorking: power = "Working"; break;
    case PowerAutoS3:
    case PowerManualS3: power = "Standby"; break;
    case PowerError: power = "Error"; break;
    case PowerOff: power = "Poweroff"; break;
    case PowerUnknown: power = "Unknown"; break;
    default: break;
    }
    setText(s->power_state, power);
    setText(s->power_policy, m->get_power_management_policy().data());

    s->energy_aware_enabled = 0;
    if (m->energy_aware_enabled() != 0) {
        s->energy_aware_enabled = m->energy_aware_enabled();
        s->current_power_frequency = m->power_frequency();
        std::string freqs;
        const Vector<int>& fr = m->frequencies();
        for (int i = 0; i < fr.size(); ++i) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.2f GHz", fr[i] / 1000000.0);
            if (!freqs.empty()) freqs += ",";
            freqs += buf;
        }
        setText(s->supported_power_frequency, freqs.c_str());
        s->ac_accu = m->ac_energy_accu();
        s->dc_accu = m->dc_energy_accu();
    }

    QvError* err = nullptr;
    std::free(s->machine_group);
    s->machine_group = nullptr;
    qvr_get_data(rm_handle, m, QVR_MachineMachineGroupName, &s->machine_group, &err);
    delete err;
    err = nullptr;
    std::free(s->island);
    s->island = nullptr;
    qvr_get_data(rm_handle, m, QVR_MachineIsland, &s->island, &err);
    delete err;
}

int Name_Comp(const void* p1, const void* p2) {
    const MACH_STATUS_SHORT* a = *static_cast<MACH_STATUS_SHORT* const*>(p1);
    const MACH_STATUS_SHORT* b = *static_cast<MACH_STATUS_SHORT* const*>(p2);
    const char* pairs[][2] = {{a->arch, b->arch}, {a->op_sys, b->op_sys}, {a->name, b->name}};
    for (const auto& p : pairs) {
        if (p[0] == nullptr || p[1] == nullptr) continue;
        const int c = strcmp(p[0], p[1]);
        if (c != 0) return c;
    }
    return 0;
}
