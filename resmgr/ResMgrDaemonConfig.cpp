// Configuration, parameters and reconfiguration of the resource manager.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base_class/DBConnectionPool.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TxObject.h"
#include "config/ConnectionSettings.h"
#include "config/MachineRegions.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/DaemonLogFile.h"
#include "config/QvConfigSource.h"
#include "config/MachineTable.h"
#include "fwork/HostResolver.h"
#include "fwork/RASModule.h"
#include "resmgr/EnergyCappingQueue.h"
#include "resmgr/NodeEnergyData.h"
#include "resmgr/PowerPolicyManager.h"
#include "config/MachineLock.h"
#include "resmgr/MachineRecords.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "sdo/stream/Datum.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/QvExcept.h"
#include "util/dprintf.h"

// Carries out the daemon's start-up and its later rereads of the configuration. config() makes the
// first pass and reconfig() the following ones; both call init_params() while holding the
// process-wide configuration write lock. init_params() turns keywords into a Settings copy,
// topology trees, power policies, timer intervals, the capping queue, the database pool and the
// RAS logger. Readers get those values through settings(), which copies them under settings_lock.
// config() must be entered with a read hold on the configuration lock and returns with one, while
// reconfig() takes and drops the write lock itself. Machine loops nest their locks as MachineSync,
// then the topology lock, then the machine's own.
void (*ResMgrDaemon::power_init_body)() = &powerInitThread;

namespace {

const char* const kLogKeyword = "RESOURCE_MGR_LOG";

// An index of -1 means the machine has no place of that kind, so one value other than -1 among the
// four is enough to call it indexed.
bool anyTopologyIndex(QvMachine* m) {
    return m->super_node() != -1 || m->super_segment() != -1 || m->shuffle_exchange_segment() != -1 ||
           m->sector() != -1;
}

// Enqueues m in the tree of each index it carries, making trees on the way.
void enqueueTopology(ResMgrDaemon& d, ResMgrMachine* m) {
    // Pairs one index of the machine with the table that index is looked up in and the log line
    // for it, so that the loop below can treat the four kinds alike.
    struct Kind {
        int index;
        Hashtable<int, ResMgrDaemon::MachineTree*>* table;
        const char* line;
    };
    // Both callers hold globalTopologyPath_lock for writing and the machine's own lock at this
    // point; the tables may gain trees here and the indexes must not change between the reads.
    const Kind kinds[] = {
        {m->super_node(), &d.globalSuperNodePath,
         "RES supernode: ResMgrDaemon::reconfig: %s has been enqueued to BTreeManager (%s).\n"},
        {m->super_segment(), &d.globalSuperSegmentPath,
         "RES segment: ResMgrDaemon::reconfig: %s has been enqueued to BTreeManager (%s).\n"},
        {m->shuffle_exchange_segment(), &d.globalShuffleSegmentPath,
         "RES shuffle: ResMgrDaemon::reconfig: %s has been enqueued to BTreeManager (%s).\n"},
        {m->sector(), &d.globalSectorPath,
         "RES sector: ResMgrDaemon::reconfig: %s has been enqueued to BTreeManager (%s).\n"},
    };
    for (const Kind& k : kinds) {
        // A machine may enter up to four trees: with super node 2, sector 5 and the other two at
        // -1, it goes into tree 2 of the super node table and tree 5 of the sector table.
        if (k.index == -1) continue;
        ResMgrDaemon::MachineTree** found = k.table->find(k.index);
        // find() yields a pointer to the stored tree pointer, so a missing entry and an entry
        // holding null both end up as null here and lead to a new tree.
        ResMgrDaemon::MachineTree* tree = found != nullptr ? *found : nullptr;
        if (tree == nullptr) {
            tree = new ResMgrDaemon::MachineTree(&machine_prio_compare);
            k.table->insert(k.index, tree, 0);
        }
        // A refused enqueue is only logged as FAILED; the loop goes on to the machine's other
        // indexes.
        const int rc = tree->do_enqueue(m, nullptr);
        dprintfx(D_QUEUE, k.line, m->name().c_str(), rc ? "OK" : "FAILED");
    }
}

// The machine stanza keys of ours, applied to the machines of the pass.
void applyMachineKeys(QvMachine* m) {
    // Without stanza values the function leaves early, and the machine keeps the fence, startd,
    // region and power policy settings it already has.
    auto values = QvConfigReader::stanzaValues(STANZA_MACHINE, m->name().c_str());
    if (!values) return;
    m->set_schedd_fenced(values->getBool("schedd_fenced", false) ? 1 : 0);
    m->set_startd_runs_here(values->getBool("startd_runs_here", true) ? 1 : 0);
    // The stanza's region, else its machine group's.
    m->setMyRegion(configuredRegion(m->name().c_str()));
    // An absent or empty policy is stored as the word "off", so the machine never gets an empty
    // policy name from here.
    const string policy = values->getString("power_management_policy");
    m->set_power_management_policy(policy.empty() ? string("off") : policy);
}

}  // namespace

// Called by init_params() once, just before the first read, because the reader has to know the
// keywords by then. The CV type given here should agree with the getter used for the keyword, as
// CV_INT does with getInt().
void ResMgrDaemon::addKeywords() {
    QvConfigReadKeywords::add({{"RESOURCE_MGR_DEBUG", CV_STRING},
                               {"MAX_RESOURCE_MGR_LOG", CV_INT},
                               {"RESOURCE_MGR_LOG_BUFFER", CV_INT},
                               {"TRUNC_RESOURCE_MGR_LOG_ON_OPEN", CV_BOOL},
                               {"MACHINE_UPDATE_INTERVAL", CV_INT},
                               {"MACHINE_AUTHENTICATE", CV_BOOL},
                               {"ENERGY_TAG_CLEANUP_DAYS", CV_INT},
                               {"ENERGY_CAPPING_THRESHOLD", CV_DOUBLE},
                               {"ENERGY_CAPPING_LOG", CV_STRING},
                               {"ENERGY_CAPPING_DATA_DIR", CV_STRING},
                               {"ENERGY_CAPPING_S3_NODE_POWER", CV_DOUBLE},
                               {"ENERGY_CAPPING_NON_COMPUTE_POWER", CV_DOUBLE},
                               {"RAS_DIR", CV_STRING},
                               {"RAS_TRACE_FLAGS", CV_STRING},
                               {"POWER_RESUME_WAIT_TIME", CV_INT},
                               {"CLUSTER_POWER_POLICY", CV_INT},
                               {"CLUSTER_POWER_S3_DAILY_LIMIT", CV_INT},
                               {"POWER_SUSPEND_OPTION", CV_STRING},
                               {"POWER_COMMAND_TIME_LIMIT", CV_INT},
                               {"SCHEDULER_EVENT_QUEUE_LIMIT", CV_INT},
                               {"SPOOL", CV_STRING},
                               {"LOG", CV_STRING}});
    // These keys belong to a single machine's stanza rather than to the whole cluster;
    // applyMachineKeys() picks the values up machine by machine.
    QvConfigReadKeywords::addStanzaKeys(
        STANZA_MACHINE, {{"schedd_fenced", CV_BOOL}, {"startd_runs_here", CV_BOOL}, {"region", CV_STRING},
                        {"power_management_policy", CV_STRING}});
}

// Returns a full copy taken under the read lock. A caller can therefore use the strings without
// holding anything, and keeps one consistent set even if a reconfiguration replaces _settings
// meanwhile.
ResMgrDaemon::Settings ResMgrDaemon::settings() {
    READ_LOCK(settings_lock, "settings");
    Settings s = _settings;
    RELEASE_LOCK(settings_lock, "settings");
    return s;
}

void ResMgrDaemon::form_logfilename(string& name) { name = QvConfigReader::getString(kLogKeyword); }

string ResMgrDaemon::get_debugflags() { return QvConfigReader::getString("RESOURCE_MGR_DEBUG"); }

int ResMgrDaemon::get_max_log_size() {
    return QvConfigReader::getInt("MAX_RESOURCE_MGR_LOG", static_cast<int>(PrinterToFile::DefaultMaxSize));
}

int ResMgrDaemon::get_max_logbuffer_size() {
    return QvConfigReader::getInt("RESOURCE_MGR_LOG_BUFFER", Printer::DefaultBufferSize);
}

int ResMgrDaemon::get_trunc_on_open() { return QvConfigReader::getBool("TRUNC_RESOURCE_MGR_LOG_ON_OPEN", false); }

// Does its work until an installation has succeeded. While installDaemonLogFile() reports failure,
// printer_made stays false and the next call tries again; after a success, changed log keywords
// are no longer looked at here.
void ResMgrDaemon::init_printer() {
    if (printer_made) return;
    string log;
    form_logfilename(log);
    printer_made = installDaemonLogFile(log, get_debugflags(), get_max_log_size(), get_max_logbuffer_size(),
                                        get_trunc_on_open() != 0);
}

string ResMgrDaemon::dbStanza() { return QvConfigReader::masterConfig().odbc_stanza; }

// The stanza name doubles as the switch: an empty name or "none" in any mix of cases, such as
// "None", means that the daemon runs without a database.
bool ResMgrDaemon::isDBConfigured() {
    const string dsn = dbStanza();
    return !dsn.empty() && strcasecmp(dsn.data(), "none") != 0;
}

int ResMgrDaemon::initDBConnectionPool(const char* stanza, int initial, int max) {
    return DBConnectionPool::initFromConfig(stanza, initial, max);
}

// Gives -1 when there is no pool, no cluster object or no free connection. config() and reconfig()
// take -1 as "no id" and then skip reading the energy coefficients.
int ResMgrDaemon::getDBClusterID() {
    DBConnectionPool* pool = DBConnectionPool::Instance();
    if (pool == nullptr || QvConfig::this_cluster == nullptr) return -1;
    TxObject tx(pool);
    if (tx.getConnection() == nullptr) return -1;
    return TQV_Cluster::lookupID(tx, QvConfig::this_cluster->name().c_str());
}

// Runs the start-up pass and returns the result of init_params(). A nonzero result skips the spool
// files, the database and S3, but the caller's read hold is restored either way.
int ResMgrDaemon::config() {
    Semaphore& lock = QvConfigReadLock::processLock();
    // Step 1: the caller's read hold becomes the write lock.
    CONFIG_RELEASE_LOCK(lock);
    // The read hold had to be dropped first, since a writer cannot get in while a reader, this
    // thread included, still holds the lock. Another thread may slip in between the two calls, so
    // nothing read before this point should be relied on after it.
    CONFIG_WRITE_LOCK(lock);

    // Has to come before init_params(), which handles the power policies only when _s3_support is
    // already set.
    if (check_voltnode()) _s3_support = true;
    const int params = init_params();
    if (params == 0) {
        init_spool();
        // The two spool files, each under its manager's lock held for writing.
        WRITE_LOCK(_job_key_set_manager.lock(), "job_key_set_manager");
        _job_key_set_manager.setSpoolDirectory(spoolDirectory());
        _job_key_set_manager.loadJobKeySets();
        RELEASE_LOCK(_job_key_set_manager.lock(), "job_key_set_manager");
        WRITE_LOCK(_scheduler_registrations.lock(), "scheduler_registrations");
        _scheduler_registrations.setSpoolDirectory(spoolDirectory());
        _scheduler_registrations.loadSchedulerRegistrations();
        RELEASE_LOCK(_scheduler_registrations.lock(), "scheduler_registrations");
        dprintfx(D_ALWAYS, "**************************************************************\n");
        dprintfx(D_ALWAYS, "***       QUARV_RESOURCE_MANAGER_DAEMON STARTING UP        ***\n");
        dprintfx(D_ALWAYS, "**************************************************************\n");
        dprintfx(D_ALWAYS, "\n");

        // The database: cluster id and energy coefficients.
        _local_cluster_id = -1;
        // A missing database does not stop the start-up; the energy aware switches are simply not
        // turned on and the id stays -1.
        if (!isDBConfigured()) {
            dprintfx(D_FULLDEBUG, "Warning: %s: DB is not configured, energy aware management will be disabled.\n",
                     __PRETTY_FUNCTION__);
        } else {
            _local_cluster_id = getDBClusterID();
            Vector<datum>* coeffs = nullptr;
            if (_local_cluster_id == -1) {
                dprintfx(D_ALWAYS,
                         "Error: %s: Failed to get clusterID from table TQV_Cluster, all energy aware related DB "
                         "operations will fail.\n",
                         __PRETTY_FUNCTION__);
            } else {
                coeffs = readCoeffsFromDB(_local_cluster_id);
            }
            // Null covers both ways of having no coefficients: no cluster id, in which case the
            // read was never tried, and a read that failed or found no rows.
            if (coeffs == nullptr) {
                dprintfx(D_FULLDEBUG,
                         "Warning: %s: Failed to read coefficients from DB, energy aware management will be "
                         "disabled.\n",
                         __PRETTY_FUNCTION__);
            } else {
                if (QvConfig::this_cluster) {
                    QvConfig::this_cluster->set_energy_aware_enabled(1);
                    QvConfig::this_cluster->set_energy_coeffs(*coeffs);
                }
                set_machines_energy_aware(1);
                // The vector came from readCoeffsFromDB() and is owned here. Its rows point to
                // separately allocated blocks, so those are handled before the vector itself is
                // deleted.
                clear_coefficients(*coeffs);
                delete coeffs;
            }
        }

        // S3.
        if (!_s3_support) {
            dprintfx(D_FULLDEBUG, "%s: Energy: S3 function is disabled on this cluster.\n", __PRETTY_FUNCTION__);
        } else {
            // Counts the nodes named by the machine policies. Two policies with 3 and 2 nodes and
            // one entry in policy_all_nodes give 6; the decision below only asks whether the sum
            // is above zero.
            int names = 0;
            READ_LOCK(power_policies._policy_table_lock, "config");
            for (int i = 0; i < power_policies._power_policies.size(); ++i) {
                PowerPolicyManager* p = power_policies._power_policies[i];
                if (p != nullptr) names += p->node_list.size();
            }
            RELEASE_LOCK(power_policies._policy_table_lock, "config");
            names += policy_all_nodes.size();
            const Settings s = settings();
            const int policy = s.cluster_power_policy;
            // Machine policies and the cluster policy exclude each other. With 6 names and cluster
            // policy 1 the thread is not started; with one of the two it is; with neither, nothing
            // happens and nothing is logged.
            if (names > 0 && policy > 0) {
                dprintfx(D_ALWAYS, "WARN: both machine policy and new policy are configed, disable S3!\n");
            } else if (names > 0 || policy > 0) {
                dprintfx(D_FULLDEBUG, "%s: Energy: S3 function is enabled on this cluster.\n", __PRETTY_FUNCTION__);
                dprintfx(D_FULLDEBUG, "voltnode wait time is set to %d\n", s.resume_wait_time);
                ThreadAttrs attrs;
                // The new thread starts while this one still holds the configuration write lock,
                // so a body that asks for that lock has to wait until step 10 releases it. The
                // body is reached through a pointer and can be replaced before config() runs.
                Thread::start(attrs, power_init_body, 2, "powerInitThread");
            }
        }
    }

    // Step 10: back to the read hold the caller had.
    CONFIG_RELEASE_LOCK(lock);
    CONFIG_READ_LOCK(lock);
    return params;
}

// Expects the configuration write lock to be held, as config() and reconfig() do. Returns 0 when
// the pass ran to its end and 1 when it broke off early. params_first_start counts the passes that
// got as far as the end of the capping section, so 0 marks the first start.
int ResMgrDaemon::init_params() {
    if (params_first_start == 0 && params_st_time == 0) params_st_time = time(nullptr);

    // The reading itself, then the frame's part (log, security, queues), set
    // up once.
    QvConfigReader::install();
    // Done once per process: the keywords are registered before the configuration object exists,
    // and the reference taken here stays with config_ for the later rereads.
    if (config_ == nullptr) {
        addKeywords();
        config_ = allocateConfig();
        config_->get_ref(nullptr);
    }
    if (!QvConfigReader::read(*config_)) {
        dprintfx(D_ALWAYS, "%s: The configuration could not be read.\n", myName());
        // An unreadable configuration ends only a first start. On a reread the function carries on
        // with the steps below, and just the connection settings are not applied again.
        if (params_first_start == 0) return 1;
    } else {
        ConnectionSettings::apply();
    }
    // The flag is set ahead of the call, so the base class part is run at most once, whatever it
    // returns.
    if (!params_framed) {
        params_framed = true;
        if (QvNetProcess::init_params() != 0) return 1;
    }

    // The values are gathered in a local object and published in one assignment under the write
    // lock, so settings() cannot return a mix of old and new. The rest of this function goes on
    // using the local copy without a lock.
    Settings s;
    s.machine_update_interval = QvConfigReader::getInt("MACHINE_UPDATE_INTERVAL", 300);
    s.machine_authenticate = QvConfigReader::getBool("MACHINE_AUTHENTICATE", false) ? 1 : 0;
    s.stale_energy_tag_cleanup = QvConfigReader::getInt("ENERGY_TAG_CLEANUP_DAYS", 0);
    s.energy_capping = QvConfigReader::getDouble("ENERGY_CAPPING_THRESHOLD", 0.0);
    s.energy_capping_file = QvConfigReader::getString("ENERGY_CAPPING_LOG");
    s.energy_capping_data_dir = QvConfigReader::getString("ENERGY_CAPPING_DATA_DIR");
    s.spool_directory = QvConfigReader::getString("SPOOL");
    s.log_directory = QvConfigReader::getString("LOG");
    s.ras_directory = QvConfigReader::getString("RAS_DIR");
    s.ras_trace_flags = QvConfigReader::getString("RAS_TRACE_FLAGS");
    s.resume_wait_time = QvConfigReader::getInt("POWER_RESUME_WAIT_TIME", 0);
    s.cluster_power_policy = QvConfigReader::getInt("CLUSTER_POWER_POLICY", 0);
    // The default is the largest 32-bit int, which leaves the daily count without a practical
    // limit unless the keyword is set.
    s.s3_daily_limit = QvConfigReader::getInt("CLUSTER_POWER_S3_DAILY_LIMIT", 2147483647);
    s.s3_node_power = QvConfigReader::getDouble("ENERGY_CAPPING_S3_NODE_POWER", 0.0);
    s.non_compute_power = QvConfigReader::getDouble("ENERGY_CAPPING_NON_COMPUTE_POWER", 0.0);
    WRITE_LOCK(settings_lock, "settings");
    _settings = s;
    RELEASE_LOCK(settings_lock, "settings");
    readPowerSettings();
    _scheduler_registrations.eventQueueLimit(
        QvConfigReader::getInt("SCHEDULER_EVENT_QUEUE_LIMIT", SchedulerRegistrationManager::DefaultEventQueueLimit));

    // Topology trees of the current machines.
    {
        std::vector<QvMachine*> machines = machineRecords();
        READ_LOCK(MachineTable::MachineSync(), "MachineSync");
        WRITE_LOCK(globalTopologyPath_lock, "globalTopologyPath_lock");
        const char* fn = __PRETTY_FUNCTION__;
        for (QvMachine* q : machines) {
            // Machines no longer in the current configuration are passed over, as are records that
            // are not ResMgrMachine objects.
            if (!q->isCurrent()) continue;
            auto* m = dynamic_cast<ResMgrMachine*>(q);
            if (m == nullptr) continue;
            lockMachine(m, fn);
            // The stanza keys are applied first, then the resource part is initialised, and only
            // then are the indexes read for the trees.
            applyMachineKeys(m);
            m->resdInit(m->name());
            const bool indexed = anyTopologyIndex(m);
            if (QvConfig::this_cluster) QvConfig::this_cluster->setTopologyScheduling(indexed ? 1 : 0);
            // Any other index requires a super node index as well: sector 3 with super node -1
            // ends in QV_EXCEPT, while a machine with all four at -1 passes. The machine's lock is
            // given back first.
            if (indexed && m->super_node() == -1) {
                unlockMachine(m, fn);
                QV_EXCEPT(1, "config: The super node index for the resmgr machine is -1");
            }
            enqueueTopology(*this, m);
            unlockMachine(m, fn);
        }
        RELEASE_LOCK(globalTopologyPath_lock, "globalTopologyPath_lock");
        RELEASE_LOCK(MachineTable::MachineSync(), "MachineSync");
        // The records are released only after both locks are gone and no pointer from the list is
        // used any more.
        releaseAll(machines);
    }

    // Power policies.
    if (_s3_support) {
        if (QvConfig::global_config_count.load() < 2)
            loopMachineGroups();
        else
            powerReconfig();
        power_policies.printPolicyManagerList();
    }

    // Timers.
    dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", s.machine_update_interval);
    // The keyword is in seconds and the timer takes milliseconds, so the default of 300 becomes
    // 300000.
    monitor_thread.update_interval(s.machine_update_interval * 1000);
    forward_startd_update_thread.update_interval(1000);
    if (s.stale_energy_tag_cleanup < 1)
        _eng_timer.update_interval(0);
    else
        _eng_timer.update_interval(std::getenv("ENERGYTEST") != nullptr ? 10000 : 3600000);

    // Energy capping.
    if (!EnergyCappingOn()) {
        dprintfx(D_ALWAYS, "Energy capping is disabled\n");
        _eng_mon_timer.update_interval(0);
        cleanUpCappingData();
        // Turning capping off arms the set-up again, so a later reconfiguration that turns it on
        // builds a new queue instead of going on with the old state.
        params_need_init = true;
    } else {
        if (params_need_init) {
            // The spool directory stands in for an unset data directory; the queue name is then
            // appended after a slash.
            const string dir = s.energy_capping_data_dir.empty() ? s.spool_directory : s.energy_capping_data_dir;
            string path = dir;
            path += "/";
            path += EnergyCappingQueue::EnergyQueueName;
            dprintfx(D_FULLDEBUG, "init_params(): capping queue %s\n", path.data());
            auto queue = std::make_shared<EnergyCappingQueue>(path.data(), 2, 0600);
            // Only the exchange of the shared pointer needs the lock. The local pointer keeps the
            // queue alive for the scan that follows outside it.
            WRITE_LOCK(capping_lock, "init_params");
            capping_queue = queue;
            RELEASE_LOCK(capping_lock, "init_params");
            dprintfx(D_FULLDEBUG, "scan the energy capping queue\n");
            queue->readEnergyQueue();
            // A header still null after the scan is taken to mean that the file held nothing, so
            // the two reserved entries, the header and the non-compute nodes, are created and put
            // on the update list.
            if (queue_header == nullptr) {
                dprintfx(D_FULLDEBUG, "the energy capping queue is empty\n");
                WRITE_LOCK(capping_lock, "init_params");
                NodeEnergyData* header = updateNodeEnergy("_queue_header", 0.0, 0.0, 0);
                // The pointer leads into the entry's own _energy member, so it is good only as
                // long as that entry stays where it is.
                queue_header = header != nullptr ? &header->_energy : nullptr;
                dprintfx(D_FULLDEBUG, "set pointer header to %p\n", static_cast<void*>(queue_header));
                resetEngHeader(params_first_start == 0);
                addNodeToUpdateList("_queue_header");
                updateNodeEnergy("_non_comp_nodes", 0.0, 0.0, 0);
                addNodeToUpdateList("_non_comp_nodes");
                RELEASE_LOCK(capping_lock, "init_params");
            } else {
                // On the first start, totals found in an existing queue begin again at zero. When
                // capping is switched on later in the same process, the totals read from the queue
                // are kept.
                if (params_first_start == 0) {
                    WRITE_LOCK(capping_lock, "init_params");
                    queue_header->ac_eng_accu = 0;
                    queue_header->dc_eng_accu = 0;
                    if (NodeEnergyData* other = getNodeEnergy("_non_comp_nodes", true)) {
                        other->_energy.ac_eng_accu = 0;
                        other->_energy.dc_eng_accu = 0;
                    }
                    RELEASE_LOCK(capping_lock, "init_params");
                }
                dprintfx(D_FULLDEBUG, "read energy capping data from the queue\n");
            }
            // This is the time of the first start-up pass, not of the moment capping was enabled,
            // since params_st_time is set only once.
            if (queue_header != nullptr) queue_header->first_update_time = params_st_time;
            params_need_init = false;
        }
        _eng_mon_timer.update_interval(60000);
        dprintfx(D_ALWAYS, "Energy capping is enabled\n");
    }
    // The early returns above do not reach this line, so a pass that failed there leaves the next
    // one still counted as the first start.
    ++params_first_start;

    // The database connection pool, set up again on every run.
    if (isDBConfigured()) {
        const string stanza = dbStanza();
        // With a database configured, the pool is required: failing to set it up shuts the daemon
        // down, unlike missing coefficients, which only cost the energy functions.
        if (initDBConnectionPool(stanza.data(), 2, 5) != 0) shutdown();
    }

    // The RAS logger; its merge program is never run from here.
    if (QvConfig::this_cluster != nullptr) {
        // The log directory replaces an unset RAS directory; with "/var/log" the logger writes to
        // "/var/log/RM.RAS".
        const string dir = s.ras_directory.empty() ? s.log_directory : s.ras_directory;
        const string path = dir + "/RM.RAS";
        auto ras = std::make_shared<RASModule>(path.data(), 10, 1000, "/usr/bin/qvrasmrg", "python", "w");
        RASModule::setDefRASModule(ras);
        ras->processTraceFlags(s.ras_trace_flags.data());
        ras->setEnable(true);
    }
    return 0;
}

// Despite the wording of the message, the signal handled here leads to a reread and the process
// goes on.
void ResMgrDaemon::handleSighup() {
    dprintfx(D_ALWAYS, "Killed by SIGHUP\n");
    reconfig();
}

// Rereads the configuration, renews the machines' energy state and trees, and takes down daemons
// that are no longer wanted. It must be called without a hold on the configuration lock, which it
// takes for writing before the queue locks and releases after them.
void ResMgrDaemon::reconfig() {
    Semaphore& lock = QvConfigReadLock::processLock();
    CONFIG_WRITE_LOCK(lock);
    lockQueues("ResMgrDaemon::reconfig");
    QvCluster* cluster = QvConfig::this_cluster;
    // Kept from before the reread so that machines are touched further down only if the state
    // really changed.
    const int old_aware = cluster != nullptr ? cluster->get_energy_aware_enabled() : 0;

    dprintfx(D_ALWAYS, "Re reading config file\n");
    init_params();
    // Fetched anew, so the code below does not depend on the pointer taken before init_params().
    cluster = QvConfig::this_cluster;

    _local_cluster_id = -1;
    Vector<datum>* coeffs = nullptr;
    if (isDBConfigured()) {
        _local_cluster_id = getDBClusterID();
        if (_local_cluster_id == -1)
            dprintfx(D_ALWAYS,
                     "Error: %s: Failed to get clusterID from table TQV_Cluster, all energy aware related DB "
                     "operations will fail.\n",
                     __PRETTY_FUNCTION__);
        else
            coeffs = readCoeffsFromDB(_local_cluster_id);
    }
    // Awareness follows the coefficients alone. If the database cannot be read during a reread,
    // the value falls to 0 and a cluster that was at 1 is switched off.
    const int new_aware = coeffs != nullptr ? 1 : 0;

    // Both lists are filled under the wide locks and worked through after those are released, so
    // the daemons are taken down with just the one machine locked besides the configuration and
    // the queues. A machine can be in both.
    std::vector<ResMgrMachine*> dropped;
    std::vector<ResMgrMachine*> fenced;
    const int authenticate = settings().machine_authenticate;
    std::vector<QvMachine*> machines = machineRecords();
    READ_LOCK(MachineTable::MachineSync(), "MachineSync");
    WRITE_LOCK(globalTopologyPath_lock, "globalTopologyPath_lock");
    const char* fn = __PRETTY_FUNCTION__;
    for (QvMachine* q : machines) {
        auto* m = dynamic_cast<ResMgrMachine*>(q);
        if (m == nullptr) continue;
        lockMachine(m, fn);
        if (new_aware != old_aware) handle_mach_energy_aware(m, new_aware);
        // With authentication on, a machine that is active but gone from the configuration loses
        // its ACTIVE flag and is queued for shutdown. Without it, such a machine is left active.
        if (authenticate && m->isSet(ResMgrMachine::ACTIVE) && !m->isCurrent()) {
            m->clearFlag(ResMgrMachine::ACTIVE);
            dropped.push_back(m);
        }
        if (m->get_schedd_fenced()) fenced.push_back(m);
        m->resetDaemonFlags(1);
        const bool indexed = anyTopologyIndex(m);
        if (cluster) cluster->setTopologyScheduling(indexed ? 1 : 0);
        if (indexed && m->super_node() == -1) {
            unlockMachine(m, fn);
            QV_EXCEPT(1, "reconfig: The super node index for the resmgr machine is -1");
        }
        enqueueTopology(*this, m);
        unlockMachine(m, fn);
    }
    RELEASE_LOCK(globalTopologyPath_lock, "globalTopologyPath_lock");
    RELEASE_LOCK(MachineTable::MachineSync(), "MachineSync");

    for (ResMgrMachine* m : dropped) {
        lockMachine(m, fn);
        if (m->isSet(ResMgrMachine::STARTD_UP)) startd_down(m);
        if (m->isSet(ResMgrMachine::CONNECTED)) schedd_down(m);
        unlockMachine(m, fn);
    }
    for (ResMgrMachine* m : fenced) {
        if (!m->isSet(ResMgrMachine::SCHEDD_UP)) continue;
        lockMachine(m, fn);
        schedd_down(m);
        unlockMachine(m, fn);
    }
    // The dropped and fenced lists borrow their pointers from this list, so the records are
    // released only after both loops.
    releaseAll(machines);

    if (cluster) cluster->set_energy_aware_enabled(new_aware);
    if (coeffs != nullptr) {
        if (cluster) cluster->set_energy_coeffs(*coeffs);
        clear_coefficients(*coeffs);
        delete coeffs;
    }
    // Comes after the cluster's switch and coefficients have been set, so the new state is in
    // place when it is forwarded.
    forwardEnergyAwareInfo();

    unlockQueues("ResMgrDaemon::reconfig");
    CONFIG_RELEASE_LOCK(lock);
}
