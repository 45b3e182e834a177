// The energy functions' database work: the pool and the cluster id at
// start-up and reconfiguration, the coefficients (the energy switch), and
// the energy policy tags with their reads, writes and last-used times.
// Every value of a condition is bound.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "base_class/CfglocData.h"
#include "base_class/DBCondition.h"
#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/TQVR_EnergyCoEfficients.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TxObject.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/parser/MasterConfigData.h"
#include "energy/QvCoEfficients.h"
#include "energy/QvEnergyTag.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/StepVars.h"
#include "schedd/EnergyPerfThreshold.h"
#include "schedd/RkDaemon.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// Copies by length, not up to a terminating NUL, because `string` here is a different type from
// std::string and QvEnergyTag is built from the latter.
std::string text(const string& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

// Disconnects before deleting, and takes null. A TxObject that uses the connection must have gone
// out of scope first, which is why the callers below keep theirs in an inner block.
void closeConnection(DBConnection* c) {
    if (c == nullptr) return;
    c->disconnect();
    delete c;
}

// The first n characters of a text column's value.
string cut(const std::string& v, size_t n) { return string(v.substr(0, n).c_str()); }

// Without this flag init_energy_params leaves the pool alone and create_db_connection returns
// null, so the tag functions fail before they run any statement.
bool sourceIsDB() { return (QvConfigReader::masterConfig()._flags & MasterConfigData::SOURCE_IS_DB) != 0; }

}  // namespace

// Takes ownership of c and frees the table held before; null just drops it. A pointer to
// node_coeff kept from before this call is no longer valid.
void RkDaemon::coefficients(QvCoEfficients* c) {
    // Handing in the table already held must do nothing: otherwise it would be deleted and then
    // stored again as a dangling pointer.
    if (c == node_coeff) return;
    delete node_coeff;
    node_coeff = c;
}

// Folds each nonzero result of the pool set-up into -1. The pool must be up before getDBClusterID
// or ReadCoefficientsFromDB, since both take their connection from it.
int RkDaemon::initEnergyDBPool() {
    return DBConnectionPool::initFromConfig(QvConfigReader::masterConfig().odbc_stanza.c_str(), 2, 5) == 0 ? 0 : -1;
}

// Finds the id by the name of this cluster and returns -1 if the pool, the cluster or a connection
// is missing. Callers treat every id below 1 as unusable.
int RkDaemon::getDBClusterID() {
    DBConnectionPool* pool = DBConnectionPool::Instance();
    if (pool == nullptr || QvConfig::this_cluster == nullptr) return -1;
    TxObject tx(pool);
    if (tx.getConnection() == nullptr) return -1;
    return TQV_Cluster::lookupID(tx, QvConfig::this_cluster->name().c_str());
}

void RkDaemon::init_energy_params() {
    static const char* const fn = "virtual void RkDaemon::init_params()";
    // Reset first, so that if the pool cannot be set up again no id from an earlier configuration
    // stays behind. The tag reads and writes refuse to run while it is below 1.
    local_cluster_id = -1;
    if (sourceIsDB() && initEnergyDBPool() == 0) {
        // The id must be stored before the coefficients are read, because ReadCoefficientsFromDB
        // selects its rows by it.
        local_cluster_id = getDBClusterID();
        // The table is filled outside node_coeff and handed over only after a complete read, so
        // the models do not see a half-filled one. On failure it is freed here and the old table
        // is dropped too.
        auto* c = new QvCoEfficients();
        if (ReadCoefficientsFromDB(*c) != 0) {
            delete c;
            dprintfx(D_FULLDEBUG, "Error: Can't read coefficients data from DB.\n");
            coefficients(nullptr);
            isEnergyEnabled = false;
        } else {
            coefficients(c);
            isEnergyEnabled = true;
            dprintfx(D_FULLDEBUG, "%s: display coefficients read from DB:\n", fn);
            node_coeff->displayCoEfficients(1);
        }
    }
    dprintfx(D_DAEMON, "%s: The energy function is %s\n", fn, isEnergyEnabled ? "enabled" : "disabled");
    const string program = QvConfigReader::getString("ENERGY_FREQUENCY_PROGRAM");
    dprintfx(D_DAEMON, "The external freuqency program is: %s, %p\n", program.c_str(),
             static_cast<void*>(QvConfig::this_cluster));
    const string file = QvConfigReader::getString("ENERGY_PERF_THRESHOLDS_FILE");
    if (isEnergyEnabled && file.length() > 0) {
        dprintfx(D_DAEMON, "Read threshold from %s\n", file.c_str());
        // Created once and kept; a later call reads the file into the same object.
        if (engThreshold == nullptr) engThreshold = new EnergyPerfThreshold(*this);
        engThreshold->readThresholds(file.c_str());
    }
}

// The database checks the data source's own login: a threaded daemon cannot
// switch its effective user for the connect.
DBConnection* RkDaemon::create_db_connection() {
    static const char* const fn = "DBConnection* RkDaemon::create_db_connection()";
    if (!sourceIsDB()) return nullptr;
    CfglocData loc;
    get_cfglocData(loc);
    const string stanza = QvConfigReader::masterConfig().odbc_stanza;
    // The stanza from the master configuration wins; the data source name from get_cfglocData is
    // used only when the stanza is empty.
    const string dsn = stanza.length() > 0 ? stanza : loc.dsn;
    dprintfx(D_FULLDEBUG, "%s: create a db(%s) connection with db=%s, user=%s, schema=%s\n", fn, loc.type.c_str(),
             dsn.c_str(), loc.user.c_str(), loc.user.c_str());
    auto* c = new DBConnection();
    // An empty user or password is passed as a null pointer, not as an empty string. The user name
    // is passed a second time as the last argument, which the log line above shows as the schema.
    const int rc = c->connect(dsn.c_str(), loc.user.length() ? loc.user.c_str() : nullptr,
                              loc.pass.length() ? loc.pass.c_str() : nullptr,
                              loc.user.length() ? loc.user.c_str() : nullptr);
    // Cleared as soon as connect has returned, before the result is looked at, so both the failing
    // and the successful path pass through it. Nothing below may read loc.
    loc.clear();
    // Both 0 and 1 count as connected. For any other code the object is deleted without a
    // disconnect, and the caller gets null. On success the caller owns the connection and must end
    // it with closeConnection.
    if (rc != 0 && rc != 1) {
        delete c;
        return nullptr;
    }
    dprintfx(D_FULLDEBUG, "%s: A new db connection has been established.\n", fn);
    return c;
}

// The one step by which both readers advance. 0 means row now holds the next record,
// TxObject::NO_DATA means the normal end, and any other value is a failed read.
int RkDaemon::fetchEnergyRow(TxObject& tx, DBObj& row) { return tx.fetch(row); }

// Returns 0 only if at least one row was read and the result set ended normally; each other
// outcome is 1, on which init_energy_params switches the energy function off. Besides filling
// coeffs it sets the default and nominal frequencies that the models and the log use.
int RkDaemon::ReadCoefficientsFromDB(QvCoEfficients& coeffs) {
    static const char* const fn = "int RkDaemon::ReadCoefficientsFromDB(QvCoEfficients&)";
    if (local_cluster_id < 1) return 1;
    TxObject tx(DBConnectionPool::Instance());
    if (tx.getConnection() == nullptr) {
        dprintfx(D_ALWAYS, "%s: Could not get connection from the connection pool!\n", fn);
        return 1;
    }
    TQVR_EnergyCoEfficients row;
    // The cluster id is left out of the columns because the condition already fixes it.
    row.setBitMap(0xff & ~TQVR_EnergyCoEfficients::COL_CLUSTER_ID);
    DBCondition cond;
    cond.equals("clusterID", local_cluster_id);
    if (tx.query(row, cond) != 0) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to query coefficients from DB.\n", fn);
        return 1;
    }
    int n = 0, status;
    while ((status = fetchEnergyRow(tx, row)) == 0) {
        // Keeps the highest frequency seen, whatever the order of the rows: 1200, 2600, 2400 gives
        // 2600.
        if (row.frequency > nominal_frequency) nominal_frequency = row.frequency;
        const double v[6] = {row.coeff_a, row.coeff_b, row.coeff_c, row.coeff_d, row.coeff_e, row.coeff_f};
        bool zero = true;
        // Written as a negated comparison so that a NaN coefficient, for which every comparison is
        // false, does not pass as zero.
        for (double x : v)
            if (!(x < 1e-6)) zero = false;
        // The row whose six coefficients are all below 1e-6 marks the default frequency. It has no
        // usable model, so genEnergyTag takes the measured values there. If several rows qualify,
        // the last one read wins.
        if (zero) default_frequency = row.frequency;
        coeffs.addRow(row.frequency, v[0], v[1], v[2], v[3], v[4], v[5]);
        ++n;
    }
    // The loop also ends on an error, so only NO_DATA proves that all rows arrived. The unfinished
    // result set is closed before leaving.
    if (status != TxObject::NO_DATA) {
        tx.close(row);
        dprintfx(D_ALWAYS, "Error: %s: Not all coefficients records are read out from DB.\n", fn);
        return 1;
    }
    if (n == 0) {
        dprintfx(D_ALWAYS, "%s: No coefficients records are stored in DB.\n", fn);
        return 1;
    }
    dprintfx(D_ALWAYS, "%s: The default frequency = %d, the nominal frequency = %d.\n", fn, default_frequency,
             nominal_frequency);
    return 0;
}

// Builds one tag from all its rows, one row for each frequency. Null stands for bad arguments, a
// database failure and no matching row alike; only the log tells them apart. The caller owns the
// tag.
QvEnergyTag* RkDaemon::readDBEnergyTag(const string& name, int uid, char* sort, int descending) {
    static const char* const fn = "QvEnergyTag* RkDaemon::readDBEnergyTag(const string&, int, char*, int)";
    if (name.length() == 0 || uid <= 0) return nullptr;
    if (local_cluster_id < 1) {
        dprintfx(D_ALWAYS, "Error: %s: Invalid local clusterID = %d.\n", fn, local_cluster_id);
        return nullptr;
    }
    // Uses a connection of its own, not one from the pool, so each path from here on has to reach
    // closeConnection at the end.
    DBConnection* c = create_db_connection();
    if (c == nullptr) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to create a new db connection!\n", fn);
        return nullptr;
    }
    DBCondition cond;
    // The same tag name may exist for other users and clusters; all three values together pick out
    // one user's tag.
    cond.equals("clusterID", local_cluster_id).equals("energy_tag_name", name).equals("userid", uid);
    // The order column is one of the two names, never the caller's text.
    const char* order = "";
    // Compared without regard to case. A null or unknown name leaves the order empty, and the rows
    // then come in no promised order.
    if (sort != nullptr && strcasecmp(sort, "perf_degrad_pct") == 0) order = "perf_degrad_pct";
    else if (sort != nullptr && strcasecmp(sort, "energy_saving_pct") == 0) order = "energy_saving_pct";
    if (*order) cond.orderBy(order, descending != 0);
    dprintfx(D_FULLDEBUG, "%s: condition = %s, orderstr = %s\n", fn, cond.text().c_str(), order);
    QvEnergyTag* tag = nullptr;
    {
        // The inner block ends the life of tx before closeConnection deletes the connection it
        // works on.
        TxObject tx(c);
        tx.setAutoCommit(false);
        TQVR_EnergyPolicyTag row;
        row.setBitMap(0x7f4);
        if (tx.query(row, cond) != 0) {
            dprintfx(D_ALWAYS, "%s: Error: Failed to query energy policy tag from DB.\n", fn);
        } else {
            int status;
            while ((status = fetchEnergyRow(tx, row)) == 0) {
                // The first row supplies what belongs to the tag as a whole; each row, the first
                // included, then adds its frequency. With no rows the tag stays null, which is not
                // logged as an error.
                if (tag == nullptr) {
                    tag = new QvEnergyTag(text(name), text(row.user_name));
                    tag->userId = uid;
                    tag->jobStepId = text(row.job_step_id);
                    tag->lastUsedTime = row.last_used_time;
                }
                // Rows are appended in the order the query returns them, so the requested sort
                // order becomes the order of the tag's lists.
                tag->addFrequency(row.frequency, row.power, row.energy_saving_pct, row.exec_time,
                                  row.perf_degrad_pct);
            }
            if (status != TxObject::NO_DATA) {
                tx.close(row);
                dprintfx(D_ALWAYS,
                         "%s: Error: Not all energy policy tag records are read out from DB, with condition=%s.\n",
                         fn, cond.text().c_str());
                // A tag with some frequencies missing would look complete to the caller, so it is
                // thrown away.
                delete tag;
                tag = nullptr;
            } else if (tag != nullptr) {
                tag->display_etag(true);
            }
        }
        // With auto-commit off even a read opens a transaction; this ends it before the connection
        // is closed.
        tx.commit();
    }
    closeConnection(c);
    return tag;
}

// Inserts one row for each frequency, all or none. Returns the number of rows written, or -1 if
// the tag, the cluster id, the connection, an insert or the commit fails.
int RkDaemon::writeDBEnergyTag(const QvEnergyTag& tag) {
    static const char* const fn = "int RkDaemon::writeDBEnergyTag(const QvEnergyTag&)";
    const size_t rows = tag.frequencies.size();
    // The lists run in parallel and are indexed together below, so each must be at least as long
    // as frequencies. A tag without frequencies is refused before a connection is made.
    if (rows == 0 || tag.powers.size() < rows || tag.savings.size() < rows || tag.times.size() < rows ||
        tag.degradations.size() < rows)
        return -1;
    if (local_cluster_id < 1) {
        dprintfx(D_ALWAYS, "Error: %s: Invalid local clusterID = %d.\n", fn, local_cluster_id);
        return -1;
    }
    DBConnection* c = create_db_connection();
    if (c == nullptr) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to create a new db connection!\n", fn);
        return -1;
    }
    int result = 0;
    {
        TxObject tx(c);
        tx.setAutoCommit(false);
        // Taken once, so all rows of the tag carry the same time.
        const time_t now = std::time(nullptr);
        for (size_t i = 0; i < rows; ++i) {
            TQVR_EnergyPolicyTag row;
            row.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
            // The text columns are limited in bytes: a name of 300 bytes is stored as its first
            // 256.
            row.energy_tag_name = cut(tag.tagName, 256);
            row.clusterID = local_cluster_id;
            row.userid = tag.userId;
            row.frequency = tag.frequencies[i];
            row.job_step_id = cut(tag.jobStepId, 280);
            row.user_name = cut(tag.userName, 256);
            row.last_used_time = now;
            row.power = tag.powers[i];
            row.energy_saving_pct = tag.savings[i];
            row.exec_time = tag.times[i];
            row.perf_degrad_pct = tag.degradations[i];
            const int rc = tx.insert(row);
            if (rc != 0) {
                dprintfx(D_ALWAYS,
                         "Error: %s: Failed to insert energy policy tag records into DB with tag name=%s, "
                         "frequency=%d, jobid=%s, userid=%d, username=%s, SQL STATUS: %d\n",
                         fn, tag.tagName.c_str(), tag.frequencies[i], tag.jobStepId.c_str(), tag.userId,
                         tag.userName.c_str(), rc);
                // Takes back the rows already inserted. If the third of five fails, result goes
                // from 2 to -1 and none of them stays.
                tx.rollback();
                result = -1;
                break;
            }
            ++result;
        }
        // Skipped after a failed insert, where result is -1 and the rollback is already done.
        if (result > 0) {
            if (tx.commit() != 0) {
                tx.rollback();
                result = -1;
            } else {
                dprintfx(D_ALWAYS,
                         "%s: Finished inserting %d energy policy tag records into DB with tag name=%s, username=%s\n",
                         fn, result, tag.tagName.c_str(), tag.userName.c_str());
            }
        }
    }
    closeConnection(c);
    return result;
}

// Sets the time on all rows of the tag, since the condition does not name a frequency. Returns 0
// on success and 1 on failure.
int RkDaemon::updateDBLastUsedTime(const string& name, int uid, time_t t) {
    static const char* const fn = "int RkDaemon::updateDBLastUsedTime(const string&, int, time_t)";
    if (local_cluster_id <= 0) {
        dprintfx(D_ALWAYS, "Error: %s: Invalid local clusterID = %d.\n", fn, local_cluster_id);
        return 1;
    }
    DBConnection* c = create_db_connection();
    if (c == nullptr) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to create a new db connection!\n", fn);
        return 1;
    }
    int rc;
    {
        TxObject tx(c);
        tx.setAutoCommit(false);
        TQVR_EnergyPolicyTag row;
        // Limits the update to this one column; the other fields of row are never filled in here.
        row.setBitMap(TQVR_EnergyPolicyTag::COL_LAST_USED_TIME);
        row.last_used_time = t;
        DBCondition cond;
        cond.equals("clusterID", local_cluster_id).equals("energy_tag_name", name).equals("userid", uid);
        // The commit is tried only if the update succeeded, and a failure of either one leads to
        // the same rollback.
        if (tx.update(row, cond) != 0 || tx.commit() != 0) {
            tx.rollback();
            dprintfx(D_ALWAYS, "Error: %s: Failed to update last used time for tag %s.\n", fn, name.c_str());
            rc = 1;
        } else {
            dprintfx(D_FULLDEBUG, "%s: Last used time for tag %s was updated to %ld.\n", fn, name.c_str(),
                     static_cast<long>(t));
            rc = 0;
        }
    }
    closeConnection(c);
    return rc;
}

// Returns -1 if the user has no uid, otherwise 0, even when no tag was found. The caller must
// therefore test *tag. On -1 *tag is not written, so it has to be initialised beforehand.
int RkDaemon::findEnergyTagFromDB(string& userName, string& tagName, QvEnergyTag** tag, Step* step) {
    static const char* const fn = "int RkDaemon::findEnergyTagFromDB(string&, string&, QvEnergyTag**, Step*)";
    dprintfx(D_DAEMON, "%s: Enter(%s,%s).\n", fn, userName.c_str(), tagName.c_str());
    const long uid = energyUidOf(userName.c_str());
    if (uid < 0) {
        dprintfx(D_DAEMON, "%s: Can't find the energy tag %s\n", fn, tagName.c_str());
        dprintfx(D_DAEMON, "%s: Leave(%d, %p).\n", fn, -1, static_cast<void*>(nullptr));
        return -1;
    }
    const char* order = nullptr;
    int descending = 0;
    if (step != nullptr) {
        const StepVars& v = step->getStepVars();
        // The first setting present decides, in this order. Saving and degradation are changes
        // relative to the default run, so ascending order puts the largest saving (-0.20 before
        // -0.05) or the fastest run first.
        if (v.requestedEnergySavings != StepVars::ENERGY_NOT_SET) {
            order = "energy_saving_pct";
        } else if (v.MaxPerfDecreaseAllowed != StepVars::ENERGY_NOT_SET) {
            order = "perf_degrad_pct";
        } else if (v.performanceVariation != StepVars::ENERGY_NOT_SET) {
            order = "perf_degrad_pct";
            // Descending order puts the frequency with the greatest slowdown first.
            descending = 1;
        } else if (v.minimizeEnergy) {
            order = "perf_degrad_pct";
        }
    }
    // readDBEnergyTag takes a non-const char*, so the literal is copied into a writable buffer.
    // The longest name has 17 characters and fits.
    char buf[32] = "";
    if (order != nullptr) std::snprintf(buf, sizeof buf, "%s", order);
    *tag = readDBEnergyTag(tagName, static_cast<int>(uid), order != nullptr ? buf : nullptr, descending);
    dprintfx(D_DAEMON, "%s: energy %s:%d:%p:%s\n", fn, userName.c_str(), static_cast<int>(uid),
             static_cast<void*>(*tag), tagName.c_str());
    dprintfx(D_DAEMON, "%s: Leave(%d, %p).\n", fn, 0, static_cast<void*>(*tag));
    return 0;
}

// A user name given within the tag name takes precedence over the job's owner. If neither is
// there, the lookup runs with an empty user name. The caller owns the returned tag.
QvEnergyTag* RkDaemon::isEnergyTagExists(string& fullName, Job* job, Step* step) {
    std::unique_ptr<char[]> user(getUserNameOfETag(fullName));
    std::unique_ptr<char[]> name(getEtagName(fullName));
    string userName;
    if (user != nullptr) userName = string(user.get());
    else if (job != nullptr && job->credential() != nullptr) userName = job->credential()->userName();
    string tagName(name.get());
    QvEnergyTag* tag = nullptr;
    // The result code can be ignored: tag starts as null and stays so when the user is unknown.
    findEnergyTagFromDB(userName, tagName, &tag, step);
    return tag;
}
