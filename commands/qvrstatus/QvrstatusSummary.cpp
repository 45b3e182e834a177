// The machine summary: machines per architecture and operating system, the
// resource manager, and the configured machines that are submit-only,
// absent, or reporting without being configured.
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "commands/qvrstatus/QvrstatusMessages.h"
#include "config/MachineTable.h"
#include "config/QvMachine.h"
#include "util/HostName.h"
#include "util/dprintf.h"

namespace M = QvrstatusMsg;

// Copies of the names, in the order the machine table was traversed, so they stay valid whatever
// happens to the Machine objects. ReadConfiguredMachines fills the list and
// CreateMachStatusSummary reads it.
std::vector<std::string> configured_machines;

namespace {

constexpr int FirstCapacity = 128;
constexpr int Growth = 32;

// These describe the one architecture table being built: slots in use, slots available without the
// closing null, and whether the next append starts a new table. Two such tables cannot be built
// side by side.
int g_arch_count = 0;
int g_arch_capacity = FirstCapacity;
bool g_arch_first = true;

// The summary entries by canonical host key, built with the table: a
// reported machine is found without walking the table. Entries of one key
// are told apart by nameCompare, in table order.
std::unordered_map<std::string, std::vector<MACH_STATUS_SUMMARY*>> g_index;

// Returns cleared memory or does not return, since OutOfMemory ends the process; callers therefore
// use the result unchecked. No constructor runs, so this suits plain structs only, and the memory
// goes back through free.
void* zeroed(size_t n, size_t size) {
    void* p = std::calloc(n, size);
    if (p == nullptr) OutOfMemory();
    return p;
}

void count(ARCH_OPSYS_SUMMARY* e, int jobq, int running) {
    e->machine_total += 1;
    e->schedd_jobq_total += jobq;
    e->startd_jobs_running_total += running;
}

void msg(const CmdMsg::Catalogued& m) { dprintfx(CmdMsg::Flags, m.set, m.number, m.text); }
void msgInt(const CmdMsg::Catalogued& m, int v) { dprintfx(CmdMsg::Flags, m.set, m.number, m.text, v); }

}  // namespace

// Has to run before CreateMachStatusSummary. Clearing first keeps a second call from listing
// machines twice. Machines that are not a QvMachine or not current are left out, so a report from
// one of them ends up as unlisted.
void ReadConfiguredMachines() {
    configured_machines.clear();
    MachineTable::traverse([](Machine* m) {
        auto* q = dynamic_cast<QvMachine*>(m);
        if (q != nullptr && q->isCurrent()) configured_machines.emplace_back(q->name().data());
    });
}

MACH_STATUS_SUMMARY** CreateMachStatusSummary(QvCluster* /*cluster*/) {
    const int n = static_cast<int>(configured_machines.size());
    // Capacity starts at 128 and grows in steps of 32: 130 machines give 160, and 161 pointers are
    // allocated. The extra cleared slot guarantees the null at which later loops over the table
    // stop.
    int capacity = FirstCapacity;
    while (capacity < n) capacity += Growth;
    auto** table = static_cast<MACH_STATUS_SUMMARY**>(zeroed(capacity + 1, sizeof(MACH_STATUS_SUMMARY*)));
    g_index.clear();
    for (int i = 0; i < n; ++i) {
        auto* e = static_cast<MACH_STATUS_SUMMARY*>(zeroed(1, sizeof(MACH_STATUS_SUMMARY)));
        const char* name = configured_machines[i].c_str();
        // A name the machine table does not hold gets its entry from the name alone.
        QvMachine* m = QvMachine::find_machine(name);
        // The name is duplicated and the submit-only flag read while the reference from
        // find_machine is still held; rel_ref must stay after both.
        e->name = dupText(m != nullptr ? m->name().data() : name);
        if (m != nullptr) {
            e->submit_only = m->get_submit_only() != 0 ? 1 : 0;
            m->rel_ref(__PRETTY_FUNCTION__);
        }
        table[i] = e;
        g_index[canonicalHostKey(e->name).data()].push_back(e);
    }
    return table;
}

// Searches g_index and ignores the table argument, so CreateMachStatusSummary must have run first.
// The first entry with an equal name takes the report, and a later report for the same machine
// overwrites its figures. A name without a match is added to unlisted once per report.
void UpdateMachStatusSummary(MACH_STATUS_SHORT* s, MACH_STATUS_SUMMARY** /*table*/, Vector<string>& unlisted) {
    const auto it = g_index.find(canonicalHostKey(orEmpty(s->name)).data());
    if (it != g_index.end())
        for (MACH_STATUS_SUMMARY* e : it->second)
            if (Machine::nameCompare(e->name, s->name) == 0) {
                e->resd_present = 1;
                e->schedd_avail = s->schedd_avail;
                e->startd_avail = s->startd_avail;
                e->schedd_jobq = s->schedd_jobq;
                return;
            }
    unlisted[unlisted.size()] = string(orEmpty(s->name));
}

int AppendToArchOpsysSummary(QvMachine* m, ARCH_OPSYS_SUMMARY*** table) {
    return AppendToArchOpsysSummary(m->architecture().data(), m->opsys().data(), m->scheddCounts().total_jobs,
                                    m->startd_running(), table);
}

// Adds one machine to the row of its architecture and system, creating the table on the first call
// and a row for the first machine of a kind. Growing may move the array, so the new address is
// stored through table and callers must not keep an older copy. The result is 0 on every path.
int AppendToArchOpsysSummary(const char* arch, const char* opsys, int jobq, int running, ARCH_OPSYS_SUMMARY*** table) {
    // FreeSummaries sets the flag again, so a stale pointer still held by the caller is replaced
    // here and not read. Slot 0 is reserved for machines that report neither name, which is why
    // counting starts at 1.
    if (g_arch_first || *table == nullptr) {
        g_arch_first = false;
        g_arch_capacity = FirstCapacity;
        *table = static_cast<ARCH_OPSYS_SUMMARY**>(zeroed(g_arch_capacity + 1, sizeof(ARCH_OPSYS_SUMMARY*)));
        auto* unknown = static_cast<ARCH_OPSYS_SUMMARY*>(zeroed(1, sizeof(ARCH_OPSYS_SUMMARY)));
        unknown->arch_opsys = dupText("Unknown Arch");
        (*table)[0] = unknown;
        g_arch_count = 1;
    }
    ARCH_OPSYS_SUMMARY** t = *table;
    // Only a machine with both names missing goes to slot 0. If just the system is known, say
    // "Linux", the key becomes "/Linux" and gets a row of its own.
    if (orEmpty(arch)[0] == '\0' && orEmpty(opsys)[0] == '\0') {
        count(t[0], jobq, running);
        return 0;
    }
    std::string key = orEmpty(arch);
    key += "/";
    key += orEmpty(opsys);
    for (int i = 1; i < g_arch_count; ++i)
        if (strcmp(t[i]->arch_opsys, key.c_str()) == 0) {
            count(t[i], jobq, running);
            return 0;
        }
    if (g_arch_count >= g_arch_capacity) {
        const int grown = g_arch_capacity + Growth;
        auto** bigger = static_cast<ARCH_OPSYS_SUMMARY**>(std::realloc(t, (grown + 1) * sizeof(ARCH_OPSYS_SUMMARY*)));
        if (bigger == nullptr) OutOfMemory();
        // realloc leaves the added part uninitialised. Growing from 128 to 160 clears slots 129 to
        // 160; slot 128 is already null as the old end mark and takes the new entry below.
        for (int i = g_arch_capacity + 1; i <= grown; ++i) bigger[i] = nullptr;
        g_arch_capacity = grown;
        *table = t = bigger;
    }
    auto* e = static_cast<ARCH_OPSYS_SUMMARY*>(zeroed(1, sizeof(ARCH_OPSYS_SUMMARY)));
    e->arch_opsys = dupText(key.c_str());
    e->machine_total = 1;
    e->schedd_jobq_total = jobq;
    e->startd_jobs_running_total = running;
    t[g_arch_count++] = e;
    return 0;
}

void DisplaySummary(MACH_STATUS_SUMMARY** table, ARCH_OPSYS_SUMMARY** archs, Vector<string>& unlisted, string& /*s*/,
                    QvCluster* /*cluster*/) {
    int machines = 0, jobs = 0, tasks = 0;
    for (int i = 0; archs != nullptr && archs[i] != nullptr; ++i) {
        const ARCH_OPSYS_SUMMARY* e = archs[i];
        // Slot 0 exists even when no machine was counted in it, so it is passed over when empty.
        // Later slots are created with a count of 1 and need no such test.
        if (i == 0 && e->machine_total == 0) continue;
        dprintfx(CmdMsg::Flags, M::ArchLine.set, M::ArchLine.number, M::ArchLine.text, e->arch_opsys,
                 e->machine_total, e->schedd_jobq_total, e->startd_jobs_running_total);
        machines += e->machine_total;
        jobs += e->schedd_jobq_total;
        tasks += e->startd_jobs_running_total;
    }
    dprintfx(CmdMsg::Flags, M::TotalLine.set, M::TotalLine.number, M::TotalLine.text, machines, jobs, tasks);
    NewLine();

    // This has to come before the search for absent machines, which exempts activeResd by name. An
    // empty answer keeps the previous value. The text is owned through free, hence the free and
    // the fresh copy.
    const std::string current = CurrentResourceManager();
    if (!current.empty()) {
        std::free(activeResd);
        activeResd = dupText(current.c_str());
    }
    if (strcmp(orEmpty(activeResd), ResourceManager.data()) == 0) {
        dprintfx(CmdMsg::PlainFlags, "The Resource Manager is defined on %1$s\n\n", orEmpty(activeResd));
    } else {
        dprintfx(CmdMsg::PlainFlags, "The Resource Manager is defined on %1$s, but is unusable\n",
                 ResourceManager.data());
        dprintfx(CmdMsg::PlainFlags, "Alternate Resource Manager is serving from %s\n", orEmpty(activeResd));
        NewLine();
    }

    // Both lists borrow their names from the table, so it must not be freed before they are
    // printed. Submit-only is tested first, which keeps such a machine out of the absent list even
    // if it never reported.
    std::vector<const char*> submitOnly, absent;
    for (int i = 0; table != nullptr && table[i] != nullptr; ++i) {
        const MACH_STATUS_SUMMARY* e = table[i];
        if (e->submit_only)
            submitOnly.push_back(e->name);
        else if (!e->resd_present && strcmp(e->name, orEmpty(activeResd)) != 0)
            absent.push_back(e->name);
    }
    if (!submitOnly.empty()) {
        msg(submitOnly.size() == 1 ? M::OneSubmitOnly : M::SubmitOnly);
        for (const char* n : submitOnly) PrintLine(n);
        NewLine();
    }
    if (absent.empty()) {
        msg(M::AllPresent);
    } else {
        if (absent.size() == 1)
            msg(M::OneAbsent);
        else
            msgInt(M::Absent, static_cast<int>(absent.size()));
        for (const char* n : absent) PrintLine(n);
        NewLine();
    }
    if (unlisted.size() > 0) {
        NewLine();
        if (unlisted.size() == 1)
            msg(M::OneUnlisted);
        else
            msgInt(M::Unlisted, unlisted.size());
        for (int i = 0; i < unlisted.size(); ++i) PrintLine(unlisted[i].data());
    }
}

// Accepts null for either table and walks each up to its closing null. The index is cleared along
// with the entries it points to, and the architecture state is reset so that the next append
// starts afresh. The caller's own pointers are left unchanged and must not be used again.
void FreeSummaries(MACH_STATUS_SUMMARY** table, ARCH_OPSYS_SUMMARY** archs) {
    for (int i = 0; archs != nullptr && archs[i] != nullptr; ++i) {
        std::free(archs[i]->arch_opsys);
        std::free(archs[i]);
    }
    std::free(archs);
    g_arch_count = 0;
    g_arch_first = true;
    for (int i = 0; table != nullptr && table[i] != nullptr; ++i) {
        std::free(table[i]->name);
        std::free(table[i]);
    }
    std::free(table);
    g_index.clear();
}
