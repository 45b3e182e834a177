// The resource manager's database work: the connection of an operation,
// the cluster's energy coefficients, and the energy policy tags with their
// reads, removals and stale-tag clean-up. Conditions only ever bind values.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base_class/CfglocData.h"
#include "base_class/DBCondition.h"
#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/TQVR_EnergyCoEfficients.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TxObject.h"
#include "energy/QvEnergyTag.h"
#include "resmgr/ResMgrDaemon.h"
#include "sdo/stream/Datum.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"
#include "util/dprintf.h"

namespace {

// Copies by length rather than up to a terminator, giving the std::string that QvEnergyTag and the
// name set work with.
std::string text(const string& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

// The id filter of the reads and the removal: false for an id that is neither.
bool addIdFilter(DBCondition& cond, const string& id) {
    // A step id such as "host.12.0" is matched exactly, while a job id such as "host.12" selects
    // the steps of that job. For anything else the condition is left unchanged and the caller
    // gives up.
    const int kind = ResMgrDaemon::jobOrStepId(id);
    if (kind == 2) {
        cond.equals("job_step_id", id);
    } else if (kind == 1) {
        cond.stepsOfJob("job_step_id", id.data());
    } else {
        return false;
    }
    return true;
}

// Ends a connection made by create_db_connection(); null is accepted. Any TxObject built on the
// connection must be gone by now, which is why the callers keep theirs in an inner block.
void closeConnection(DBConnection* c) {
    if (c == nullptr) return;
    c->disconnect();
    delete c;
}

}  // namespace

// Returns the numeric user id, or -1 for an empty name, an unknown user or a failed lookup.
// Callers must test for -1 before putting the value into a condition.
int get_userid(const string& uname) {
    if (uname.empty()) return -1;
    std::vector<char> buf(1024);
    struct passwd pw;
    struct passwd* found = nullptr;
    for (;;) {
        const int rc = getpwnam_r(uname.data(), &pw, buf.data(), buf.size(), &found);
        // The buffer doubles from 1024 bytes for entries that do not fit, up to 1048576. If it is
        // still too small at that size, the lookup counts as failed.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // getpwnam_r reports an unknown user with return code 0 and a null result, so both have to
        // be checked.
        if (rc != 0 || found == nullptr) return -1;
        return static_cast<int>(pw.pw_uid);
    }
}

// Tells only equal (0) from different (1) and gives no order, so it cannot serve for sorting. Tags
// are the same when user id and tag name agree; a null on either side, or on both, counts as
// different.
int etag_compare(const QvEnergyTag* l, const QvEnergyTag* r) {
    if (l == nullptr || r == nullptr) return 1;
    return l->userId == r->userId && l->tagName == r->tagName ? 0 : 1;
}

// Returns 2 for a step id, 1 for a job id and 0 for neither, judged by the numeric parts at the
// end of the text. The host part is not examined beyond its last character that is neither digit
// nor dot.
int ResMgrDaemon::jobOrStepId(const string& id) {
    const int n = id.length();
    if (n < 3) return 0;
    const char* p = id.data();
    if (p[n - 1] < '0' || p[n - 1] > '9') return 0;
    int dots = 0;
    // Walks back over digits and dots and counts the dots. In "host.12.0" it passes 0, a dot, 12
    // and a dot, then stops at "t" with two dots, a step; "host.12" stops with one, a job.
    // "host.7.12.0" has three and is rejected.
    for (int i = n - 1; i >= 0; --i) {
        if (p[i] == '.') {
            ++dots;
        } else if (p[i] < '0' || p[i] > '9') {
            break;
        }
    }
    return dots == 1 ? 1 : dots == 2 ? 2 : 0;
}

// The database's own login decides what the connection may do: the
// effective user is never switched (a threaded daemon cannot), and the
// password is handed to the driver only.
DBConnection* ResMgrDaemon::create_db_connection() {
    const char* fn = __PRETTY_FUNCTION__;
    // The caller gets a connection of its own, outside the pool, and must close it; null means no
    // database is configured or the connect failed.
    if (!isDBConfigured()) return nullptr;
    CfglocData loc;
    get_cfglocData(loc);
    const string stanza = dbStanza();
    const string dsn = !stanza.empty() ? stanza : loc.dsn;
    dprintfx(D_FULLDEBUG, "%s: create a db(%s) connection with db=%s, user=%s, schema=%s\n", fn, loc.type.data(),
             dsn.data(), loc.user.data(), loc.user.data());
    auto* c = new DBConnection();
    const int rc = c->connect(dsn.data(), loc.user.data(), loc.pass.data(), loc.user.data());
    // The login data is wiped straight after the connect and before the result is looked at, so
    // the failure path clears it too.
    loc.clear();
    // Return codes 0 and 1 both count as connected; for any other the unconnected object is
    // deleted here.
    if (rc != 0 && rc != 1) {
        delete c;
        return nullptr;
    }
    dprintfx(D_FULLDEBUG, "%s: A new db connection has been established.\n", fn);
    return c;
}

// Reads the cluster's coefficient rows through a pooled connection. The caller owns the returned
// vector and must pass it to clear_coefficients() before deleting it. Null stands for an invalid
// id, no connection, a failed read or no rows at all.
Vector<datum>* ResMgrDaemon::readCoeffsFromDB(int local_cluster_id) {
    const char* fn = __PRETTY_FUNCTION__;
    if (local_cluster_id < 1) return nullptr;
    DBCondition cond;
    cond.equals("clusterID", local_cluster_id);
    TxObject tx(DBConnectionPool::Instance());
    if (tx.getConnection() == nullptr) {
        dprintfx(D_ALWAYS, "%s: Could not get connection from the connection pool!\n", fn);
        return nullptr;
    }
    tx.setAutoCommit(false);
    TQVR_EnergyCoEfficients row;
    // Limits the query to the seven columns copied below; a further coefficient would need its bit
    // here as well as a slot in the block.
    row.setBitMap(TQVR_EnergyCoEfficients::COL_FREQUENCY | TQVR_EnergyCoEfficients::COL_COEFF_A |
                  TQVR_EnergyCoEfficients::COL_COEFF_B | TQVR_EnergyCoEfficients::COL_COEFF_C |
                  TQVR_EnergyCoEfficients::COL_COEFF_D | TQVR_EnergyCoEfficients::COL_COEFF_E |
                  TQVR_EnergyCoEfficients::COL_COEFF_F);
    Vector<datum>* out = nullptr;
    int status = tx.query(row, cond);
    if (status == 0) {
        while ((status = fetchRow(tx, row)) == 0) {
            // The vector is made with the first row, so a null pointer after the loop means that
            // the query returned none.
            if (out == nullptr) out = new Vector<datum>(0, 5);
            datum d;
            // One block holds the frequency followed by coefficients A to F, which is 56 bytes
            // with 8-byte doubles. Users of the datum depend on this order.
            d.dsize = 7 * static_cast<int>(sizeof(double));
            auto* v = static_cast<double*>(std::malloc(static_cast<size_t>(d.dsize)));
            v[0] = row.frequency;
            v[1] = row.coeff_a;
            v[2] = row.coeff_b;
            v[3] = row.coeff_c;
            v[4] = row.coeff_d;
            v[5] = row.coeff_e;
            v[6] = row.coeff_f;
            d.dptr = reinterpret_cast<char*>(v);
            out->insert(d);
        }
    }
    tx.commit();
    // NO_DATA is the regular end of the fetch loop. Any other status means that the query failed
    // or the rows stopped short, and the part already read is thrown away rather than returned as
    // a complete set.
    if (status != TxObject::NO_DATA) {
        dprintfx(D_FULLDEBUG, "Error: %s: Error occured when reading coefficients records from DB, status=%d.\n", fn,
                 status);
        if (out != nullptr) {
            clear_coefficients(*out);
            delete out;
        }
        return nullptr;
    }
    if (out == nullptr) {
        dprintfx(D_FULLDEBUG, "Error: %s: No coefficients records are found in DB.\n", fn);
        return nullptr;
    }
    return out;
}

namespace {

// Rows to tags: rows of one name and user id make one tag whose lists run
// from the highest frequency down; a fetch broken off gives no tags at all.
Vector<QvEnergyTag*> readTags(ResMgrDaemon& d, const char* fn, DBConnection* c, const DBCondition& cond,
                              bool filtered) {
    // Takes over the connection and closes it on every path, so the callers must not touch it
    // afterwards. The tags returned belong to the caller.
    Vector<QvEnergyTag*> tags(0, 5);
    {
        // The inner block ends the transaction object before the connection under it is closed and
        // deleted.
        TxObject tx(c);
        tx.setAutoCommit(false);
        TQVR_EnergyPolicyTag row;
        // The cluster id is left out of the columns because both callers already fix it in the
        // condition.
        row.setBitMap(TQVR_EnergyPolicyTag::COL_ALL & ~TQVR_EnergyPolicyTag::COL_CLUSTER_ID);
        if (tx.query(row, cond) != 0) {
            if (filtered)
                dprintfx(D_ALWAYS, "%s: Failed to query energy policy tag from DB with condition: %s\n", fn,
                         cond.text().data());
            else
                dprintfx(D_ALWAYS, "%s: Failed to query energy policy tag from DB.\n", fn);
        } else {
            int status;
            while ((status = d.fetchRow(tx, row)) == 0) {
                QvEnergyTag* same = nullptr;
                QvEnergyTag probe(text(row.energy_tag_name), text(row.user_name));
                probe.userId = row.userid;
                // Searches all tags so far, because rows come sorted by frequency and those of one
                // tag need not be neighbours: A at 2000, B at 2000, A at 1800 must give two tags,
                // the first with two frequencies.
                for (int i = 0; i < tags.size() && same == nullptr; ++i)
                    if (etag_compare(tags[i], &probe) == 0) same = tags[i];
                if (same == nullptr) {
                    same = new QvEnergyTag(probe.tagName, probe.userName);
                    same->userId = row.userid;
                    // The step id and last use are taken from the first row seen for the tag,
                    // which is the one with its highest frequency.
                    same->jobStepId = text(row.job_step_id);
                    same->lastUsedTime = row.last_used_time;
                    tags.insert(same);
                }
                // Rows are appended as they arrive, so the descending order of the tag's lists
                // rests on the orderBy() in the callers' conditions.
                same->addFrequency(row.frequency, row.power, row.energy_saving_pct, row.exec_time,
                                   row.perf_degrad_pct);
            }
            // A tag missing some of its frequencies could not be told from a complete one, so all
            // of them are freed and an empty list is returned.
            if (status != TxObject::NO_DATA) {
                dprintfx(D_ALWAYS, "%s: Not all energy policy tag records are read out from DB.\n", fn);
                d.clear_etags(tags);
            }
        }
        tx.commit();
    }
    closeConnection(c);
    return tags;
}

}  // namespace

// Reads the tags of the whole local cluster. An empty list may mean no tags or a failure, which
// only the log tells apart; the caller frees the tags with clear_etags().
Vector<QvEnergyTag*> ResMgrDaemon::readAllETagsFromDB() {
    const char* fn = __PRETTY_FUNCTION__;
    if (_local_cluster_id < 1) {
        dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", fn, _local_cluster_id);
        return Vector<QvEnergyTag*>(0, 5);
    }
    DBConnection* c = create_db_connection();
    if (c == nullptr) {
        dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", fn);
        return Vector<QvEnergyTag*>(0, 5);
    }
    DBCondition cond;
    cond.equals("clusterID", _local_cluster_id).orderBy("frequency", true);
    return readTags(*this, fn, c, cond, false);
}

// Reads the tags that fit the given user, tag name and job or step. An empty list adds no filter,
// and from a longer one only the first entry is used.
Vector<QvEnergyTag*> ResMgrDaemon::readETagsFromDB(const Vector<string>& userlist, const Vector<string>& etaglist,
                                                   const Vector<string>& steplist) {
    const char* fn = __PRETTY_FUNCTION__;
    if (_local_cluster_id < 1) {
        dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", fn, _local_cluster_id);
        return Vector<QvEnergyTag*>(0, 5);
    }
    DBCondition cond;
    cond.equals("clusterID", _local_cluster_id);
    if (userlist.size() > 0) {
        const int uid = get_userid(userlist[0]);
        // An unknown user ends the call with no tags; dropping the filter instead would return the
        // tags of other users.
        if (uid == -1) {
            dprintfx(D_ALWAYS, "%s: Failed to get userid with username=%s.\n", fn, userlist[0].data());
            return Vector<QvEnergyTag*>(0, 5);
        }
        cond.equals("userid", uid);
    }
    if (etaglist.size() > 0) cond.equals("energy_tag_name", etaglist[0]);
    if (steplist.size() > 0 && !addIdFilter(cond, steplist[0])) {
        dprintfx(D_ALWAYS, "%s: %s is neither a job id nor a step id.\n", fn, steplist[0].data());
        return Vector<QvEnergyTag*>(0, 5);
    }
    cond.orderBy("frequency", true);
    dprintfx(D_FULLDEBUG, "%s: Query condition: %s\n", fn, cond.text().data());
    // Opened only after the filters have been checked, so the early returns above have no
    // connection to close.
    DBConnection* c = create_db_connection();
    if (c == nullptr) {
        dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", fn);
        return Vector<QvEnergyTag*>(0, 5);
    }
    return readTags(*this, fn, c, cond, true);
}

// Removes one tag of one user, with the user given as a numeric id in text form. Returns the
// number of rows removed, 0 if there were none and -1 on failure. A tag with four frequencies has
// four rows and so yields 4.
int ResMgrDaemon::removeETagsFromDB(const string& uid, const string& etagname) {
    const char* fn = __PRETTY_FUNCTION__;
    if (uid.empty() || etagname.empty()) {
        dprintfx(D_ALWAYS, "%s: Both userid and energy tag name should not be empty.\n", fn);
        return -1;
    }
    if (_local_cluster_id < 1) {
        dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", fn, _local_cluster_id);
        return -1;
    }
    char* end = nullptr;
    const long id = std::strtol(uid.data(), &end, 10);
    // The whole text has to be a number: "12x" stops at the "x" and is refused, as is text without
    // any leading digits.
    if (end == uid.data() || *end != '\0') return -1;
    DBConnection* c = create_db_connection();
    if (c == nullptr) {
        dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", fn);
        return -1;
    }
    // Starts as failure and is changed only when nothing was found or the commit went through, so
    // a rolled back removal returns -1.
    int result = -1;
    {
        TxObject tx(c);
        tx.setAutoCommit(false);
        DBCondition cond;
        cond.equals("clusterID", _local_cluster_id).equals("userid", id).equals("energy_tag_name", etagname);
        TQVR_EnergyPolicyTag row;
        // Counted beforehand in the same transaction; the count tells an absent tag from a failed
        // removal and is also the value returned.
        const int n = tx.count(row, cond);
        if (n == 0) {
            dprintfx(D_ALWAYS, "%s: No energy policy tag was found with condition: %s.\n", fn, cond.text().data());
            result = 0;
        } else if (n > 0) {
            dprintfx(D_FULLDEBUG, "%s: Total %d records were found with condition: %s\n", fn, n, cond.text().data());
            if (tx.del(row, cond) != 0) {
                dprintfx(D_ALWAYS, "%s: Failed to remove the energy policy tag %s.\n", fn, cond.text().data());
                tx.rollback();
            } else if (tx.commit() != 0) {
                tx.rollback();
            } else {
                dprintfx(D_ALWAYS, "%s: Remove the energy policy tag %s.\n", fn, cond.text().data());
                result = n;
            }
        }
    }
    closeConnection(c);
    return result;
}

// Removes a user's tags, narrowed by tag name, by job or step and by age where these are given. On
// success it returns the number of different tag names, not of rows as the overload above does.
int ResMgrDaemon::removeETagsFromDB(const string& uname, const string& etagname, const string& jobid,
                                    int64_t deadline) {
    const char* fn = __PRETTY_FUNCTION__;
    if (_local_cluster_id < 1) {
        dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", fn, _local_cluster_id);
        return -1;
    }
    // An empty user name stands for the user this process runs as.
    const int uid = uname.empty() ? static_cast<int>(getuid()) : get_userid(uname);
    if (uid == -1) {
        dprintfx(D_ALWAYS, "%s: Failed to get userid with username=%s.\n", fn, uname.data());
        return -1;
    }
    DBCondition cond;
    cond.equals("clusterID", _local_cluster_id).equals("userid", uid);
    if (!etagname.empty()) cond.equals("energy_tag_name", etagname);
    // An id that is neither a job nor a step stops the removal; going on without the filter would
    // delete more than was asked for.
    if (!jobid.empty() && !addIdFilter(cond, jobid)) {
        dprintfx(D_ALWAYS, "%s: %s is neither a job id nor a step id.\n", fn, jobid.data());
        return -1;
    }
    // A positive deadline keeps tags used at or after that time; zero or a negative value means no
    // age limit.
    if (deadline > 0) cond.lessThan("last_used_time", deadline);
    DBConnection* c = create_db_connection();
    if (c == nullptr) {
        dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", fn);
        return -1;
    }
    int result = -1;
    {
        TxObject tx(c);
        tx.setAutoCommit(false);
        TQVR_EnergyPolicyTag row;
        row.setBitMap(TQVR_EnergyPolicyTag::COL_ENERGY_TAG_NAME);
        // The set folds the rows of a tag into one name: three rows of A and two of B give a
        // result of 2.
        std::set<std::string> names;
        int status = TxObject::NO_DATA;
        if (tx.query(row, cond) == 0)
            while ((status = tx.fetch(row)) == 0) names.insert(text(row.energy_tag_name));
        if (status != TxObject::NO_DATA) {
            dprintfx(D_ALWAYS, "%s: Not all energy policy tag records are read out from DB.\n", fn);
        } else if (names.empty()) {
            dprintfx(D_ALWAYS, "%s: No energy policy tags were found from DB.\n", fn);
            result = 0;
        } else {
            for (const std::string& n : names)
                dprintfx(D_FULLDEBUG, "Remove Energy Policy Tag: userid=%d, tag name=%s\n", uid, n.c_str());
            // Uses the same condition and transaction as the read before it, so the names logged
            // are those the condition selected.
            if (tx.del(row, cond) != 0) {
                dprintfx(D_ALWAYS, "%s: Failed to remove the energy policy tags %s.\n", fn, cond.text().data());
                tx.rollback();
            } else if (tx.commit() != 0) {
                tx.rollback();
            } else {
                dprintfx(D_FULLDEBUG, "%s: Removed the energy policy tags %s.\n", fn, cond.text().data());
                result = static_cast<int>(names.size());
            }
        }
    }
    closeConnection(c);
    return result;
}

int ResMgrDaemon::fetchRow(TxObject& tx, TQVR_EnergyPolicyTag& row) { return tx.fetch(row); }

int ResMgrDaemon::fetchRow(TxObject& tx, TQVR_EnergyCoEfficients& row) { return tx.fetch(row); }

// Deletes the tags as well as emptying the list, so no pointer taken from it may be used
// afterwards.
void ResMgrDaemon::clear_etags(Vector<QvEnergyTag*>& tags) {
    for (int i = 0; i < tags.size(); ++i) delete tags[i];
    tags.clear();
}

// Removes the tags that have not been used for the configured number of days. It frees the list it
// reads, and one failed removal does not keep the others from being tried.
void ResMgrDaemon::manage_stale_tag() {
    const char* fn = __PRETTY_FUNCTION__;
    // Converts days to seconds: 7 days become 604800.
    const int stale = settings().stale_energy_tag_cleanup * 86400;
    const time_t t = PowerClock::now();
    dprintfx(D_FULLDEBUG, "%s: Enter(%d).\n", fn, stale);
    // A setting below one day switches the clean-up off, so the default of 0 leaves all tags in
    // place.
    if (stale < 86400) {
        dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", fn, stale);
        return;
    }
    Vector<QvEnergyTag*> tags = readAllETagsFromDB();
    dprintfx(D_FULLDEBUG, "%s: size = %d\n", fn, tags.size());
    for (int i = 0; i < tags.size(); ++i) {
        QvEnergyTag* tag = tags[i];
        dprintfx(D_FULLDEBUG, "%s: [%d] = %p\n", fn, i, static_cast<void*>(tag));
        const int64_t diff = static_cast<int64_t>(t) - tag->lastUsedTime;
        dprintfx(D_FULLDEBUG, "%s:%p:now = %d,last_used = %d, stale = %d, diff = %d, name=%s\n", fn,
                 static_cast<void*>(tag), static_cast<int>(t), static_cast<int>(tag->lastUsedTime), stale,
                 static_cast<int>(diff), tag->tagName.c_str());
        // A tag whose idle time equals the limit is already stale: at 604800 it is removed, at
        // 604799 it stays.
        if (diff < stale) continue;
        // Calls the overload that takes a numeric user id as text, which removes all rows of the
        // tag. Each call opens and closes a connection of its own.
        if (removeETagsFromDB(string(std::to_string(tag->userId).c_str()), string(tag->tagName.c_str())) != -1)
            dprintfx(D_FULLDEBUG, "%s: remove the staled energy tag (%s,%d) from the database!\n", fn,
                     tag->tagName.c_str(), tag->userId);
        else
            dprintfx(D_FULLDEBUG, "%s: ERROR: Can't remove the staled energy tag (%s,%d)!\n", fn,
                     tag->tagName.c_str(), tag->userId);
    }
    clear_etags(tags);
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", fn, stale);
}
