#pragma once
// Reads the configuration files into the model. A reading pass reads the
// master configuration file, the configuration file and its administration
// files with the parser (config/parser), and only when all of them could be
// read builds the model's objects from them:
//
//   machine stanzas        the machines of the machine table (kept across
//                          passes and refreshed in place; "default": a
//                          machine record outside the table)
//   machine_group stanzas  QvMachineGroup, with the machines naming them
//   region stanzas         QvRegion, added to the local cluster
//   cluster stanzas        QvCluster; the one with "local = true", else the
//                          one labelled "qv_cluster", else a new one, is
//                          QvConfig::this_cluster. With more than one
//                          cluster each gets its QvMCluster, which also goes
//                          into the multicluster vector.
//   class, user, group     QvConfigReadStanza
//
// then bumps QvConfig::global_config_count and marks every object of the
// pass (and the process's configuration object) with the new count, so that
// objects of earlier passes, machines left out of the new configuration
// among them, are no longer current. A pass that fails changes nothing: the
// objects of the last good pass stay and the count is not bumped.
//
// The tree may come from elsewhere as well (readTree: the configuration
// segment, raw buffers, a database): it holds the values as written, and
// each reader expands them for its own host (QV_NODE_NAME when it is set,
// else HostResolver::localName).
//
// The caller holds the configuration lock for writing (CONFIG_WRITE_LOCK);
// the accessors may be called from any thread and see one whole pass.
#include <memory>
#include <vector>

#include "config/QvConfig.h"
#include "config/parser/ConfigDiagnostics.h"
#include "config/parser/ConfigStanza.h"
#include "config/parser/ConfigTree.h"
#include "config/parser/MasterConfigData.h"

class QvConfigStats;
class QvShmConfig;

class QvConfigReader {
public:
    // Makes QvConfig::read and refresh run a pass, and QvConfig::reInit
    // take a machine's values again.
    static void install();

    // One pass into cfg, the process's configuration object: 1 when read, 0
    // when not (the earlier configuration stays). Where it reads from is
    // QvConfigSource's choice; readFiles is the pass over the files.
    static int read(QvConfig& cfg);
    static int readFiles(QvConfig& cfg);

    // The files of the master record parsed (the tree the configurator encodes); with stats, a FILE_STATS of the
    // master file, the configuration file and every administration file read. Null when they cannot be read.
    // Every keyword and key is kept: each reader checks them against its own tables (readTree).
    static std::shared_ptr<ConfigTree> parseFiles(MasterConfigData& master, ConfigDiagnostics& diag,
                                                  QvConfigStats* stats = nullptr);
    // The model of a tree from any source (files, segment, raw buffers, database): this reader's host macros, the
    // expansion and checks of the parser, then the objects (what read() does after parsing). 1, or 0 (the earlier
    // configuration stays). from names the source for the log line ("files", "segment 0x%08x", ...).
    static int readTree(QvConfig& cfg, std::shared_ptr<ConfigTree> tree, const MasterConfigData& master,
                        const char* from);
    // The segment side: the segment of chooseShmKey(master) attached for reading (null when there is none or it
    // cannot be attached); the model read from it (1, or 0 when it does not verify, is incomplete or does not
    // decode); the handle released; whether it is current (verifies, mode 0744, its statistics say the sources are
    // unchanged: QvConfigStats::isUpToDate).
    static QvShmConfig* getShm(const MasterConfigData& master);
    static int readFromShm(QvConfig& cfg, QvShmConfig& shm, const MasterConfigData& master);
    static void releaseShm(QvShmConfig* shm);
    static bool isConfigUptoDate(QvShmConfig& shm);
    // A machine takes the values of its stanza (else the default machine
    // stanza) of the current pass: 1, or 0 when there is neither.
    static int reInit(QvConfig& obj);
    // Drops the objects of the current pass (a process that ends; tests).
    static void reset();

    // The master configuration record of the current pass (empty before).
    static MasterConfigData masterConfig();
    // What the last pass reported, whether it succeeded or not.
    static std::vector<ConfigDiagnostics::Item> diagnostics();
    // The parse tree of the current pass (an empty tree before).
    static std::shared_ptr<const ConfigTree> tree();

    // Global keywords, expanded; the default when absent.
    static string getString(const char* name, const char* dflt = "");
    static int getInt(const char* name, int dflt);
    static long long getLong(const char* name, long long dflt);
    static double getDouble(const char* name, double dflt);
    static bool getBool(const char* name, bool dflt);
    static std::vector<string> getList(const char* name);

    // The object of the stanza of that type and name, with a reference for
    // the caller (rel_ref), or null. Machines match by host name.
    static QvConfig* find_stanza(StanzaType t, const char* name);
    // The same, but the type's "default" stanza object when there is no
    // stanza of that name (null when there is neither).
    static QvConfig* get_stanza(StanzaType t, const char* name);
    // The labels of a type's stanzas in the order read ("default" left out).
    static std::vector<string> stanzaNames(StanzaType t);
    // The values of the named stanza, else of the "default" stanza (keys
    // missing from a stanza are looked up in the default stanza); null when
    // there is neither.
    static std::shared_ptr<const ConfigStanza> stanzaValues(StanzaType t, const char* name);

    // The mark of a reconfiguration of the adapters only, and the per-type
    // state (3 for run policies while one runs); kept for the readers.
    static void adapterReconfig(bool on);
    static bool adapterReconfig();
    static void setTypeState(QV_Type t, int state);
    static int typeState(QV_Type t);
};
