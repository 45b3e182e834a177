// The listing flow: which query each level sends, which records and which
// listing each display format uses, then the summary and the exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/common/QvrQuery.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "commands/qvrstatus/QvrstatusMessages.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "util/Printer.h"
#include "util/QvPrinter.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace M = QvrstatusMsg;

namespace {

// Queries stay here from ask until freeQueries, because the objects ask returns live in them.
// Regions, ungrouped machines and the main result are used side by side, so none can be freed
// early.
std::vector<void*> g_queries;

[[noreturn]] void explainAndExit(QvError* err) {
    if (err != nullptr) err->explain(D_ALWAYS);
    delete err;
    finish(1);
}

// What the machine group listings read: the groups' figures, and of their
// machines the names alone (the group's name travels beside it).
std::vector<int> groupListingAttributes() {
    // The loop counts on the machine group count attributes having consecutive values; a new one
    // placed between the two bounds is requested without a change here.
    std::vector<int> v{QV_VarMachineName};
    for (int n = QV_VarMachineGroupCountScheddAvail; n <= QV_VarMachineGroupCountNumberOfMachines; ++n)
        v.push_back(n);
    return v;
}

// Sends one query (naming attributes: the answer carries only those); the
// objects (null when nothing matched) stay the query's until the end.
// Failures end the process.
void** ask(int type, std::vector<qvr_query_filter> filters, const std::vector<int>& attributes = {}) {
    // Setting the query, narrowing it and fetching the data must run in this order on the same
    // query. The caller gets a null-terminated list, or null, and must not free it.
    void* query = nullptr;
    QvError* err = nullptr;
    if (qvr_query_set(resmgr_handle, &query, type, static_cast<int>(filters.size()),
                      filters.empty() ? nullptr : filters.data(), &err) != 0)
        explainAndExit(err);
    g_queries.push_back(query);
    if (!attributes.empty() && qvr_query_set_attributes(resmgr_handle, query, static_cast<int>(attributes.size()),
                                                        attributes.data(), &err) != 0)
        explainAndExit(err);
    void** objects = nullptr;
    const int rc = qvr_query_get_data(resmgr_handle, query, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err);
    if (rc == QVR_API_COMM_ERROR) {
        delete err;
        const std::string host = CurrentResourceManager();
        dprintfx(CmdMsg::Flags, CmdMsg::ReceiveError.set, CmdMsg::ReceiveError.number, CmdMsg::ReceiveError.text,
                 MyName, "Quarv_resource_mgr", host.c_str());
        finish(1);
    }
    if (rc != 0) explainAndExit(err);
    delete err;
    return objects;
}

int countOf(void** objects) {
    int n = 0;
    for (void** o = objects; o != nullptr && *o != nullptr; ++o) ++n;
    return n;
}

// The record starts as zero bytes, so its pointers are null and its counts 0 until a Create call
// fills them. No constructor runs, so T has to be a plain C structure; ENERGY_COEFFS_STATUS, which
// holds a SimpleVector, is made with new instead.
template <typename T>
T* newRecord() {
    auto* r = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (r == nullptr) OutOfMemory();
    return r;
}

// After this no object from ask may be used. Errors of the release are deleted unread, and the
// list is emptied so that a second call finds nothing to free.
void freeQueries() {
    for (void*& q : g_queries) {
        QvError* err = nullptr;
        qvr_query_free_data(resmgr_handle, &q, &err);
        delete err;
    }
    g_queries.clear();
}

[[noreturn]] void end(int rc) {
    freeQueries();
    finish(rc);
}

// -1 stands for no number and gives an empty name. Others are padded to at least three digits: the
// prefix supernode_ with 7 gives supernode_007, with 1234 supernode_1234.
std::string topologyName(const char* prefix, int n) {
    if (n == -1) return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%03d", prefix, n);
    return buf;
}

// The group has to equal one of the machine's four names in full, so supernode_7 does not match
// supernode_007. An empty group would match a machine with a missing number, whose name is empty
// too; the second pass refuses an empty -T value.
bool keptByTopology(QvMachine* m, const std::string& group) {
    return group == topologyName("supernode_", m->super_node()) || group == topologyName("segment_", m->super_segment()) ||
           group == topologyName("shuffle_", m->shuffle_exchange_segment()) ||
           group == topologyName("sector_", m->sector());
}

}  // namespace

// Needs the settings as the second pass leaves them. The normal ways out all go through end(),
// which does not return, so code placed after the call would not run despite the int result.
int QvrstatusRun(QvrstatusSettings& s) {
    void* handle = resmgr_handle;
    QvCluster* cluster = QvConfig::this_cluster;
    const bool machineLevel = s.level == MACHINE_LEVEL;

    // 1. The summary of the configured machines.
    bool summary = false;
    MACH_STATUS_SUMMARY** summaryTable = nullptr;
    ARCH_OPSYS_SUMMARY** archTable = nullptr;
    Vector<string> unlisted;
    // The summary describes the configured machines as a whole, so it is made only for the short
    // and -f listings at machine level with no host list. Otherwise the tables stay null and
    // summary keeps them from being used.
    if ((s.format == STATUS_SHORT_FORMAT || s.format == STATUS_USER_F_FORMAT) && s.hosts == nullptr && machineLevel) {
        summaryTable = CreateMachStatusSummary(cluster);
        summary = true;
    }

    // 2. The regions.
    QvRegion** regions = nullptr;
    // Regions are read for -d, for the long machine listing, which looks up the region a machine
    // manages, and for the cluster level, whose listings take them. Otherwise regions stays null,
    // which the later loop allows for.
    if (s.d || (s.l && machineLevel) || s.level == CLUSTER_LEVEL) {
        regions = reinterpret_cast<QvRegion**>(ask(QVR_REGIONS_QUERY, {}));
        // -d is finished inside this block: it lists the regions, or prints the message when there
        // are none, and does not reach the main query.
        if (s.format == STATUS_REGION_MGR_FORMAT) {
            if (countOf(reinterpret_cast<void**>(regions)) == 0) {
                dprintfx(CmdMsg::Flags, M::NoRegionStatus.set, M::NoRegionStatus.number, M::NoRegionStatus.text,
                         MyName);
                FreeSummaries(summaryTable, archTable);
                end(get_rc());
            }
            // One record serves all regions and starts with null texts. The two texts are freed
            // once after the loop, so setText has to leave malloc memory in them.
            REGION_STATUS rec{};
            for (QvRegion** r = regions; *r != nullptr; ++r) {
                string name, active;
                (*r)->get_name(name);
                (*r)->get_activeRegMgr(active);
                setText(rec.name, name.data());
                setText(rec.active_region_mgr, active.data());
                DisplayRegionFormat(&rec);
            }
            std::free(rec.name);
            std::free(rec.active_region_mgr);
            FreeSummaries(summaryTable, archTable);
            end(get_rc());
        }
    }

    // 3. The main query.
    SimpleVector<QvMachine*> ungrouped;
    std::vector<qvr_query_filter> filters;
    int type = QVR_CLUSTER_QUERY;
    switch (s.level) {
    case CLUSTER_LEVEL:
        if (s.e) filters.push_back({QVR_QUERY_ENERGY, nullptr});
        else if (s.p) filters.push_back({QVR_QUERY_CAPPING, nullptr});
        break;
    case MACHINE_GROUP_LEVEL:
        type = QVR_MACHINE_GROUP_QUERY;
        if (s.hosts != nullptr) {
            filters.push_back({QVR_QUERY_HOST, s.hosts});
        } else if (s.format == STATUS_SHORT_FORMAT) {
            // In the short listing without hosts, the machines that answer to the host word others
            // are fetched as well and later make one extra row. The local array is needed because
            // the list holds char*, which a literal cannot give.
            char others[] = "others";
            char* words[] = {others, nullptr};
            void** list = ask(QVR_MACHINES_QUERY, {{QVR_QUERY_HOST, words}});
            // Writing at index size() appends, so SimpleVector must grow on such a write. The
            // pointers remain valid because their query stays in g_queries.
            for (void** o = list; o != nullptr && *o != nullptr; ++o)
                if (auto* m = dynamic_cast<QvMachine*>(static_cast<Context*>(*o))) ungrouped[ungrouped.size()] = m;
        }
        break;
    case MACHINE_LEVEL:
        type = QVR_MACHINES_QUERY;
        if (s.hosts != nullptr) filters.push_back({QVR_QUERY_HOST, s.hosts});
        break;
    case ACROSS_SUPER_LEVEL: type = QVR_ACROSS_SUPERNODE_QUERY; break;
    case SUPER_LEVEL: type = QVR_SUPERNODE_QUERY; break;
    }
    void** objects = ask(type, filters, type == QVR_MACHINE_GROUP_QUERY ? groupListingAttributes() : std::vector<int>{});
    const int n = countOf(objects);

    // 5. Nothing came back.
    if (n == 0 && !(s.level == MACHINE_GROUP_LEVEL && ungrouped.size() > 0)) {
        dprintfx(CmdMsg::Flags, M::NoMachineStatus.set, M::NoMachineStatus.number, M::NoMachineStatus.text, MyName);
        FreeSummaries(summaryTable, archTable);
        end(get_rc());
    }

    // 6, 7. Records.
    Printer::setDefPrinter(stdout_printer);
    std::vector<MACH_STATUS_SHORT*> machines;
    std::vector<MACHINE_GROUP_STATUS_SHORT*> groups;
    std::vector<CLUSTER_STATUS_SHORT*> clusters;
    std::vector<CLUSTER_STATUS_LONG*> clustersLong;
    std::vector<ENERGY_COEFFS_STATUS*> coefficients;
    std::vector<ENERGY_CAPPING_STATUS*> capping;
    MACHINE_GROUP_STATUS_LONG* groupLong = nullptr;
    MACH_STATUS_LONG* machLong = nullptr;
    ADAPTER_STATUS_LONG* adapters = nullptr;
    const std::vector<RegionView> regionViews = ReadRegions(regions);
    const bool supernodes = s.format == STATUS_SUPER_FORMAT;

    for (int i = 0; i < n; ++i) {
        // The void pointers are first taken back to Context, since a dynamic_cast cannot start
        // from void; an object of another type than the level expects gives null and is skipped.
        auto* ctx = static_cast<Context*>(objects[i]);
        // Supernode listings make no records. Machines are just counted by startd state, and step
        // 10 prints from super_table or across_table.
        if (supernodes) {
            auto* m = dynamic_cast<QvMachine*>(ctx);
            if (m == nullptr) continue;
            if (s.level == SUPER_LEVEL)
                CountSuperNode(m->super_node(), m->startd_state().data());
            else
                CountAcrossSuper(m->super_segment(), m->shuffle_exchange_segment(), m->sector(),
                                 m->startd_state().data());
            continue;
        }
        switch (s.level) {
        case CLUSTER_LEVEL: {
            auto* cl = dynamic_cast<QvCluster*>(ctx);
            if (cl == nullptr) continue;
            if (s.format == STATUS_LONG_FORMAT) {
                auto* r = newRecord<CLUSTER_STATUS_LONG>();
                CreateClusterStatusLong(cl, r, string(), handle);
                clustersLong.push_back(r);
            } else if (s.e) {
                auto* r = new ENERGY_COEFFS_STATUS;
                CreateEnergyCoeffsStatusShort(cl, r, string());
                coefficients.push_back(r);
            } else if (s.p) {
                auto* r = newRecord<ENERGY_CAPPING_STATUS>();
                CreateEnergyCappingStatusShort(cl, r, string());
                capping.push_back(r);
            } else {
                auto* r = newRecord<CLUSTER_STATUS_SHORT>();
                CreateClusterStatusShort(cl, r, string(), regions, handle);
                clusters.push_back(r);
            }
            break;
        }
        case MACHINE_GROUP_LEVEL: {
            auto* g = dynamic_cast<QvMachineGroup*>(ctx);
            if (g == nullptr) continue;
            if (s.format == STATUS_LONG_FORMAT) {
                // The long listing is printed here, group by group in the order of the answer, so
                // steps 9 and 10 have nothing to do for it. One record is made at first need and
                // refilled for each group.
                if (groupLong == nullptr) groupLong = newRecord<MACHINE_GROUP_STATUS_LONG>();
                DisplayMachineGroupLongFormat(nullptr);
                CreateMachineGroupStatusLong(g, groupLong, handle);
                DisplayMachineGroupLongFormat(groupLong);
            } else {
                auto* r = newRecord<MACHINE_GROUP_STATUS_SHORT>();
                CreateMachineGroupStatusShort(g, r, handle);
                groups.push_back(r);
            }
            break;
        }
        case MACHINE_LEVEL: {
            auto* m = dynamic_cast<QvMachine*>(ctx);
            if (m == nullptr) continue;
            if (s.format == STATUS_LONG_FORMAT) {
                // Finds the region whose active manager is this machine; the loop stops at the
                // first match, and region stays null for a machine that manages none.
                QvRegion* region = nullptr;
                for (QvRegion** r = regions; r != nullptr && *r != nullptr && region == nullptr; ++r) {
                    string active;
                    (*r)->get_activeRegMgr(active);
                    if (Machine::nameCompare(m->name().data(), active.data()) == 0) region = *r;
                }
                DisplayLongFormat(nullptr);
                if (machLong == nullptr) machLong = newRecord<MACH_STATUS_LONG>();
                CreateMachStatusLong(m, machLong, string(), cluster, region, handle);
                DisplayLongFormat(machLong);
            } else if (s.format == STATUS_ADAPTER_LONG_FORMAT) {
                if (adapters == nullptr) adapters = newRecord<ADAPTER_STATUS_LONG>();
                DisplayAdapterLongFormat(nullptr);
                CreateAdapterStatusLong(m, adapters);
                DisplayAdapterLongFormat(adapters);
            } else {
                const bool filtered = s.format == STATUS_SHORT_FORMAT || s.format == STATUS_USER_F_FORMAT;
                if (filtered && T_option) {
                    // With -T the listing shows a part of the machines, and the summary is
                    // dropped. This stands before the test, so it holds even when no machine is
                    // kept.
                    summary = false;
                    if (!keptByTopology(m, s.topology_group)) continue;
                }
                auto* r = newRecord<MACH_STATUS_SHORT>();
                CreateMachStatusShort(m, r, string());
                machines.push_back(r);
                if (filtered && summary) {
                    UpdateMachStatusSummary(r, summaryTable, unlisted);
                    if (AppendToArchOpsysSummary(m, &archTable) != 0) {
                        if (Cmd_Debug)
                            dprintfx(CmdMsg::PlainFlags,
                                     "Error encountered in creating qvrstatus summary table. Exiting\n");
                        InternalErrors();
                    }
                }
            }
            break;
        }
        default: break;
        }
    }

    // 9. Order.
    if (s.format != STATUS_LONG_FORMAT && s.format != STATUS_ADAPTER_LONG_FORMAT && machineLevel && !T_option &&
        !machines.empty())
        std::qsort(machines.data(), machines.size(), sizeof(MACH_STATUS_SHORT*), Name_Comp);

    // 10. Listing.
    const int count = static_cast<int>(machines.size());
    switch (s.format) {
    case STATUS_SHORT_FORMAT:
        if (s.level == CLUSTER_LEVEL) {
            init_default_cluster_disp_recs();
            DisplayClusterShortFormat(SHOW_HEADER, nullptr);
            for (CLUSTER_STATUS_SHORT* r : clusters) DisplayClusterShortFormat(SHOW_INFO, r);
            // At most one of the three lists has entries, because -e, -p or neither decides the
            // record type for the whole run; the other loops do nothing.
            for (ENERGY_COEFFS_STATUS* r : coefficients) DisplayEnergyCoeffsStatusShort(SHOW_INFO, r);
            for (ENERGY_CAPPING_STATUS* r : capping) DisplayEnergyCappingStatusShort(SHOW_INFO, r);
        } else if (s.level == MACHINE_GROUP_LEVEL) {
            // Added last, so the row for the ungrouped machines follows the groups. It must be in
            // the list before the sizing pass, or its entries would not count towards the widths.
            if (ungrouped.size() > 0) {
                auto* r = newRecord<MACHINE_GROUP_STATUS_SHORT>();
                CreateMachineGroupStatusShort(ungrouped, r, handle);
                groups.push_back(r);
            }
            init_default_machine_group_disp_recs();
            // With -W each record goes through a SHOW_SIZING call before the header is printed,
            // since the header needs the widths of rows that come after it.
            if (W_option)
                for (MACHINE_GROUP_STATUS_SHORT* r : groups) DisplayMachineGroupShortFormat(SHOW_SIZING, r);
            DisplayMachineGroupShortFormat(SHOW_HEADER, nullptr);
            for (MACHINE_GROUP_STATUS_SHORT* r : groups) DisplayMachineGroupShortFormat(SHOW_INFO, r);
        } else if (machineLevel) {
            if (!T_option) Set_ShortFormat_Flags(machines.data(), count);
            init_default_disp_recs();
            if (W_option)
                for (MACH_STATUS_SHORT* r : machines) DisplayShortFormat(SHOW_SIZING, r);
            DisplayShortFormat(SHOW_HEADER, nullptr);
            for (MACH_STATUS_SHORT* r : machines) DisplayShortFormat(SHOW_INFO, r);
        }
        break;
    case STATUS_LONG_FORMAT:
        // Only the cluster's long records were kept; machines and groups have been printed in the
        // record loop.
        if (s.level == CLUSTER_LEVEL) {
            init_default_cluster_disp_recs();
            if (W_option)
                for (CLUSTER_STATUS_LONG* r : clustersLong) DisplayClusterLongFormat(SHOW_SIZING, r, regions);
            for (CLUSTER_STATUS_LONG* r : clustersLong) DisplayClusterLongFormat(SHOW_INFO, r, regions);
        }
        break;
    case STATUS_USER_F_FORMAT:
        Set_F_FORMAT_Flags(machines.data(), count);
        init_default_disp_recs();
        if (W_option)
            for (MACH_STATUS_SHORT* r : machines)
                DisplayUser_F_Format(SHOW_SIZING, s.format_list.data(), static_cast<int>(s.format_list.size()), r);
        DisplayUser_F_Format(SHOW_HEADER, s.format_list.data(), static_cast<int>(s.format_list.size()), nullptr);
        for (MACH_STATUS_SHORT* r : machines)
            DisplayUser_F_Format(SHOW_INFO, s.format_list.data(), static_cast<int>(s.format_list.size()), r);
        break;
    case STATUS_USER_R_FORMAT:
        DisplayUser_R_Format(s.format_list.data(), static_cast<int>(s.format_list.size()), nullptr);
        for (MACH_STATUS_SHORT* r : machines)
            DisplayUser_R_Format(s.format_list.data(), static_cast<int>(s.format_list.size()), r);
        break;
    case STATUS_MACH_RES_FORMAT: {
        init_default_disp_recs();
        bool any = false;
        // A null pointer or a zero first element means the machine has none. If that is so for all
        // of them, the message replaces the table, and break rather than an exit lets the freeing
        // at the end still run.
        for (MACH_STATUS_SHORT* r : machines) any = any || (r->consumable_res != nullptr && r->consumable_res[0]);
        if (!any) {
            dprintfx(CmdMsg::Flags, M::NotConfiguredToUse.set, M::NotConfiguredToUse.number,
                     M::NotConfiguredToUse.text, MyName, "consumable resources");
            break;
        }
        if (W_option)
            for (MACH_STATUS_SHORT* r : machines) DisplayMachineResourceFormat(SHOW_SIZING, r);
        DisplayMachineResourceFormat(SHOW_HEADER, nullptr);
        DisplayMachineResourceFormat(SHOW_SEPARATOR, nullptr);
        bool someDown = false;
        for (MACH_STATUS_SHORT* r : machines) {
            DisplayMachineResourceFormat(SHOW_INFO, r);
            if (r->startd_avail == 0) someDown = true;
        }
        bool first = true;
        // The first footnote to be printed puts one blank line between table and notes: with
        // Generated and StartdDown due, the output is a blank line, then the two notes.
        auto footnote = [&first](const CmdMsg::Catalogued& m) {
            if (first) NewLine();
            first = false;
            dprintfx(CmdMsg::Flags, m.set, m.number, m.text);
        };
        if (resources_from_startd) footnote(M::FromStartd);
        if (resource_generated) footnote(M::Generated);
        if (someDown) footnote(M::StartdDown);
        break;
    }
    case STATUS_MACH_MCM_FORMAT: {
        bool any = false;
        for (MACH_STATUS_SHORT* r : machines) any = any || (r->mcms != nullptr && r->mcms[0]);
        if (!any) {
            dprintfx(CmdMsg::Flags, M::NotConfiguredToUse.set, M::NotConfiguredToUse.number,
                     M::NotConfiguredToUse.text, MyName, "MCMs");
            break;
        }
        DisplayMCMFormat(nullptr);
        for (MACH_STATUS_SHORT* r : machines) DisplayMCMFormat(r);
        break;
    }
    case STATUS_SUPER_FORMAT:
        if (s.level == SUPER_LEVEL) {
            init_default_supernode_disp_recs();
            DisplaySuperFormat(SHOW_HEADER, nullptr);
            for (SUPER_STATUS* r : super_table)
                if (r != nullptr) DisplaySuperFormat(SHOW_INFO, r);
        } else {
            init_default_across_supernode_disp_recs();
            // Each of the three across tables gets its header, even when it has no entries; null
            // slots are passed over.
            for (int k = 0; k < 3; ++k) {
                DisplayAcrossSuperFormat(SHOW_HEADER, nullptr, k);
                for (SUPER_STATUS* r : across_table[k])
                    if (r != nullptr) DisplayAcrossSuperFormat(SHOW_INFO, r, k);
            }
        }
        break;
    // Already printed in the record loop, so nothing is left to do; the case keeps this format
    // from reaching InternalErrors.
    case STATUS_ADAPTER_LONG_FORMAT: break;
    default: InternalErrors();
    }

    // 11. The end.
    if (summary) {
        NewLine();
        string unused;
        DisplaySummary(summaryTable, archTable, unlisted, unused, cluster);
    }
    // This freeing has to stand before end(), which does not return; the query data goes last,
    // inside it.
    FreeSummaries(summaryTable, archTable);
    FreeSuperTables();
    end(get_rc());
}
