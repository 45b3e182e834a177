/*
 * Maps a ConfigTree to rows of the keyword, stanza and stamp tables and back. Global keywords and
 * machine keys share the keyword table, while other stanza types have a table with one row per
 * key. findCluster or replaceAll must run first, as they set the cluster_ that the other methods
 * put in their rows and conditions. load and the put methods share seq_, which numbers new rows so
 * that reading returns them in the order written. Nothing here commits or rolls back; that is left
 * to the owner of the transaction.
 */
#include "config/db/QvConfigDBStore.h"

#include <strings.h>

#include <cstring>

#include <string>

#include "base_class/DBTable.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TQV_ConfigKeyword.h"
#include "base_class/TQV_ConfigStamp.h"
#include "base_class/TQV_ConfigStanza.h"
#include "base_class/TxObject.h"
#include "config/db/QvConfigDatabase.h"
#include "config/parser/ConfigEntry.h"

namespace {

// Rows with this host are of two kinds, global keywords and keys of the default machine stanza.
// Only the keyword prefix tells them apart.
constexpr const char* DEFAULT_HOST = "default";

// The host and keyword under which a machine's key is stored.
void machineRow(const string& label, const string& key, string& host, string& keyword) {
    host = label;
    keyword = key;
    // For label "default" and key "speed" the row has host "default" and the prefix followed by
    // "speed". For label "node1" the keyword is plain "speed", since no global can have that host.
    if (label == DEFAULT_HOST) {
        keyword = QvConfigDatabase::MACHINE_KEY_PREFIX;
        keyword += key;
    }
}

bool isMachineKey(const string& keyword) {
    return strncmp(keyword.c_str(), QvConfigDatabase::MACHINE_KEY_PREFIX,
                   strlen(QvConfigDatabase::MACHINE_KEY_PREFIX)) == 0;
}

}  // namespace

int QvConfigDBStore::findCluster() {
    TQV_ConfigStamp row;
    int rc = tx_.query(row, DBCondition().orderBy("clusterID", false));
    // Other positive codes become -1, because a result of 1 is reserved for a database without a
    // stamp row.
    if (rc != 0) return rc < 0 ? rc : -1;
    rc = tx_.fetch(row);
    if (rc == 0) {
        cluster_ = row.clusterID;
        stamp_ = row.stamp;
        // Only the first row is wanted, so the open query is closed before the transaction runs
        // its next statement.
        tx_.close(row);
        return 0;
    }
    return rc == TxObject::NO_DATA ? 1 : (rc < 0 ? rc : -1);
}

int QvConfigDBStore::load(ConfigTree& tree, const char* file) {
    string src(file ? file : "");
    DBCondition cond;
    cond.equals("clusterID", cluster_).orderBy("seq", false);
    TQV_ConfigKeyword k;
    int rc = tx_.query(k, cond);
    // A failed query skips the loop with its code in rc, and a complete read leaves NO_DATA. That
    // is why the check after the loop treats everything except NO_DATA as a failure.
    while (rc == 0 && (rc = tx_.fetch(k)) == 0) {
        // Keeps seq_ above every row read, from both tables: rows numbered 4 and 7 leave it at 8,
        // so keys added later sort last.
        if (k.seq >= seq_) seq_ = k.seq + 1;
        if (k.host == DEFAULT_HOST && !isMachineKey(k.keyword)) {
            tree.setKeyword(ConfigEntry(k.keyword, k.value, src, 0));
            continue;
        }
        string key = k.keyword;
        // Takes off the prefix that machineRow put on, so the tree sees the key as it was written.
        if (k.host == DEFAULT_HOST) key = k.keyword.substr(static_cast<int>(strlen(QvConfigDatabase::MACHINE_KEY_PREFIX)));
        tree.addStanza(STANZA_MACHINE, k.host, src, 0).set(ConfigEntry(key, k.value, src, 0));
    }
    if (rc != TxObject::NO_DATA) return rc < 0 ? rc : -1;
    TQV_ConfigStanza s;
    rc = tx_.query(s, cond);
    while (rc == 0 && (rc = tx_.fetch(s)) == 0) {
        if (s.seq >= seq_) seq_ = s.seq + 1;
        StanzaType t = ConfigStanza::typeFromName(s.type);
        // The row's number has been counted already, so a skipped row still keeps its place in the
        // order. Machine stanzas come from the keyword rows above.
        if (t == STANZA_UNKNOWN || t == STANZA_MACHINE) continue;
        tree.addStanza(t, s.label, src, 0).set(ConfigEntry(s.key, s.value, src, 0));
    }
    if (rc != TxObject::NO_DATA) return rc < 0 ? rc : -1;
    // Runs after both tables are read, when every stanza and its default are in the tree.
    tree.linkDefaults();
    return 0;
}

int QvConfigDBStore::raiseStamp() {
    // The database does the addition, so the new value builds on the row as it stands at the
    // update. Exactly one row must change; stamp_ follows only then.
    std::string sql = "UPDATE " + DBTable::quoteName("TQV_ConfigStamp") + " SET " + DBTable::quoteName("stamp") +
                      " = " + DBTable::quoteName("stamp") + " + 1 WHERE " + DBTable::quoteName("clusterID") + " = ?";
    int rc = tx_.execStmt(DBStatement(sql.c_str(), {cluster_}));
    if (rc != 0) return rc < 0 ? rc : -1;
    if (tx_.rowCount() != 1) return -1;
    ++stamp_;
    return 0;
}

int QvConfigDBStore::replaceAll(const char* cluster) {
    // The stamp row first: on PostgreSQL its lock orders concurrent changes.
    int found = findCluster();
    if (found < 0) return found;
    // Kept from before the raise, since the raised row is deleted below and a new one inserted. A
    // stored stamp of 6 gives 7, and a database without one starts at 1.
    int64_t old = found == 0 ? stamp_ : 0;
    if (found == 0 && raiseStamp() != 0) return -1;
    TQV_ConfigKeyword k;
    TQV_ConfigStanza s;
    TQV_ConfigStamp st;
    int rc = tx_.del(k, DBCondition());
    if (rc == 0) rc = tx_.del(s, DBCondition());
    if (rc == 0) rc = tx_.del(st, DBCondition());
    if (rc != 0) return rc < 0 ? rc : -1;

    int id = TQV_Cluster::lookupID(tx_, cluster);
    if (id < 0) {
        TQV_Cluster c;
        c.setBitMap(TQV_Cluster::COL_CLUSTER_ID);
        rc = tx_.query(c, DBCondition().orderBy("clusterID", true));
        if (rc != 0) return rc < 0 ? rc : -1;
        int top = 0;
        // The order is descending, so the first row holds the highest ID. With 7 the new cluster
        // gets 8, and with an empty table it gets 1.
        rc = tx_.fetch(c);
        if (rc == 0) {
            top = c.clusterID;
            tx_.close(c);
        } else if (rc != TxObject::NO_DATA) {
            return rc < 0 ? rc : -1;
        }
        // The query had narrowed the row to its ID column; the insert needs the full set again.
        c.setBitMap(~uint64_t(0));
        c.clusterID = top + 1;
        c.cluster_name = cluster;
        rc = tx_.insert(c);
        if (rc != 0) return rc < 0 ? rc : -1;
        id = c.clusterID;
    }
    cluster_ = id;
    stamp_ = old + 1;
    seq_ = 0;
    st.clusterID = id;
    st.stamp = stamp_;
    rc = tx_.insert(st);
    return rc == 0 ? 0 : (rc < 0 ? rc : -1);
}

int QvConfigDBStore::putGlobal(const string& keyword, const string& value, bool exists) {
    TQV_ConfigKeyword k;
    k.clusterID = cluster_;
    k.host = DEFAULT_HOST;
    k.keyword = keyword;
    k.value = value;
    k.expandable = ConfigEntry::hasReference(value.c_str()) ? 1 : 0;
    int rc;
    if (exists) {
        // The update is limited to these two columns, so the row keeps its seq and with it its
        // place in the order.
        k.setBitMap(TQV_ConfigKeyword::COL_VALUE | TQV_ConfigKeyword::COL_EXPANDABLE);
        rc = tx_.update(k, DBCondition().equals("clusterID", cluster_).equals("host", k.host).equals("keyword", keyword));
        // The caller claimed the row exists, so an update that changes no row is reported as a
        // failure.
        if (rc == 0 && tx_.rowCount() != 1) rc = -1;
    } else {
        k.seq = seq_++;
        rc = tx_.insert(k);
    }
    return rc == 0 ? 0 : (rc < 0 ? rc : -1);
}

int QvConfigDBStore::putKey(StanzaType t, const string& label, const string& key, const string& value, bool exists) {
    int rc;
    if (t == STANZA_MACHINE) {
        TQV_ConfigKeyword k;
        k.clusterID = cluster_;
        machineRow(label, key, k.host, k.keyword);
        k.value = value;
        k.expandable = ConfigEntry::hasReference(value.c_str()) ? 1 : 0;
        if (exists) {
            k.setBitMap(TQV_ConfigKeyword::COL_VALUE | TQV_ConfigKeyword::COL_EXPANDABLE);
            // The condition uses k.keyword and not key, because machineRow may have added the
            // prefix.
            rc = tx_.update(k, DBCondition().equals("clusterID", cluster_).equals("host", k.host).equals("keyword", k.keyword));
            if (rc == 0 && tx_.rowCount() != 1) rc = -1;
        } else {
            k.seq = seq_++;
            rc = tx_.insert(k);
        }
    } else {
        TQV_ConfigStanza s;
        s.clusterID = cluster_;
        s.type = ConfigStanza::typeName(t);
        s.label = label;
        s.key = key;
        s.value = value;
        if (exists) {
            s.setBitMap(TQV_ConfigStanza::COL_VALUE);
            rc = tx_.update(s, DBCondition()
                                   .equals("clusterID", cluster_)
                                   .equals("type", s.type)
                                   .equals("label", label)
                                   .equals("key", key));
            if (rc == 0 && tx_.rowCount() != 1) rc = -1;
        } else {
            s.seq = seq_++;
            rc = tx_.insert(s);
        }
    }
    return rc == 0 ? 0 : (rc < 0 ? rc : -1);
}

int QvConfigDBStore::addStanza(const ConfigStanza& s) {
    for (const ConfigEntry& e : s.entries()) {
        // Stores the raw value. A failure stops at once and leaves the earlier rows to the
        // caller's rollback.
        int rc = putKey(s.type(), s.label(), e.key, e.raw, false);
        if (rc != 0) return rc;
    }
    return 0;
}

int QvConfigDBStore::removeStanza(StanzaType t, const string& label) {
    int rc;
    if (t == STANZA_MACHINE) {
        TQV_ConfigKeyword k;
        DBCondition cond;
        cond.equals("clusterID", cluster_).equals("host", label);
        // Without this condition, removing the default machine stanza would delete the global
        // keywords too, as they have the same host.
        if (label == DEFAULT_HOST) cond.startsWith("keyword", QvConfigDatabase::MACHINE_KEY_PREFIX);
        rc = tx_.del(k, cond);
    } else {
        TQV_ConfigStanza s;
        rc = tx_.del(s, DBCondition().equals("clusterID", cluster_).equals("type", ConfigStanza::typeName(t)).equals("label", label));
    }
    return rc == 0 ? 0 : (rc < 0 ? rc : -1);
}
