#pragma once
// The rows of the configuration tables behind a parse tree, inside one
// database transaction: reading the whole configuration of the cluster the
// database holds, and writing it or single keys and stanzas of it. Every
// label, key and value is bound.
#include <cstdint>

#include "config/parser/ConfigTree.h"

class TxObject;

class QvConfigDBStore {
public:
    explicit QvConfigDBStore(TxObject& tx) : tx_(tx) {}

    // The cluster whose configuration the database holds (the one with a
    // stamp row): 0, 1 when there is none, negative on a database failure.
    int findCluster();
    int clusterID() const { return cluster_; }
    int64_t stamp() const { return stamp_; }

    // The configuration as the files would give it before their values are
    // expanded; `file` names the source in the entries. 0, or negative.
    int load(ConfigTree& tree, const char* file);

    // Raises the stamp of the cluster found; 0, or negative.
    int raiseStamp();

    // Removes every row of every cluster and makes `cluster` (created when
    // missing) the cluster of the configuration, with a stamp above the old
    // one. 0, or negative.
    int replaceAll(const char* cluster);

    // A global keyword or a key of a stanza (machines: their keyword rows),
    // updated when `exists` says the stored spelling is there, else added.
    int putGlobal(const string& keyword, const string& value, bool exists);
    int putKey(StanzaType t, const string& label, const string& key, const string& value, bool exists);
    // Every key of the stanza, as new rows.
    int addStanza(const ConfigStanza& s);
    int removeStanza(StanzaType t, const string& label);

private:
    TxObject& tx_;
    int cluster_ = -1;
    int64_t stamp_ = 0;
    int seq_ = 0;  // the next row's order
};
