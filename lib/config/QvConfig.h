#pragma once
// The configuration object of every program and the base of every stanza
// class. Each object remembers the configuration pass that made it
// (its configuration count); rereading the configuration bumps the
// process-wide count, so an object of an earlier pass is no longer current.
//
// Reading lives with the readers (QvConfigRead*.cpp and config/parser):
// read, refresh, reInit and runConfigurator go to the functions they install
// with installReaders, and report failure (0) until then. A stanza class may
// also override them.
#include <atomic>
#include <memory>

#include "config/ConfigContext.h"
#include "thread/Semaphore.h"
#include "sdo/stream/Datum.h"
#include "util/SimpleVector.h"
#include "util/Vector.h"

class QvCluster;
class QvConfig;
class QvMCluster;
class QvShmConfig;
class MasterConfigData;
class QvConfigStats;
struct QvRawConfig;

struct QvConfigReaders {
    int (*read)(QvConfig&) = nullptr;
    int (*refresh)(QvConfig&) = nullptr;
    int (*reInit)(QvConfig&) = nullptr;
    int (*runConfigurator)(QvConfig&) = nullptr;
    // Types whose records come both from the configuration and from peers.
    bool (*isHybrid)(QV_Type) = nullptr;
};

class QvConfig : public ConfigContext {
public:
    // The count of the latest configuration pass.
    static std::atomic<int> global_config_count;
    // Set by the master around its first reading of the configuration (and
    // by qvrctl's boot and recycle): a root reader runs the configurator
    // first, whatever the segment holds (QvConfigSource).
    static std::atomic<bool> configurator_startup;
    // The segment is not read as it is: a root reader runs the configurator
    // with "-p" (qvrctl's boot, reread and recycle).
    static std::atomic<bool> configurator_force_parse;
    // The local cluster (set by the readers; not owned here).
    static QvCluster* this_cluster;

    // Made by the current pass.
    QvConfig();
    explicit QvConfig(const char* name);
    ~QvConfig() override;

    static void installReaders(const QvConfigReaders& r);
    static QvConfigReaders readers();
    static bool isHybrid(QV_Type type);
    // The clusters of the multicluster (filled by the readers).
    static Vector<QvMCluster*>& multiclusterVector();

    // Stores through do_insert, then releases the element; do_insert's result.
    int insert(QV_Specification s, Element* e) override;

    virtual int read();
    virtual void deleteShm() {}
    virtual void updateShm() {}
    virtual void displayConfStanza() {}
    virtual void clearSubstanzas() {}
    // Whether this object belongs to the latest configuration pass.
    virtual bool isCurrent();
    // Whether anybody besides its maker holds it.
    virtual bool inUse() { return display_ref() > 1; }
    virtual int refresh();
    virtual int reInit();
    virtual int merge(QvConfig*) { return 1; }
    virtual int isUptoDate() { return 0; }
    virtual Vector<QvMCluster*>& getMClusterVector();
    virtual int runConfigurator();
    // The list of substanzas of that type; none in the base.
    virtual Context* select_substanza_list(QV_Type) { return nullptr; }

    int configCount();
    void setConfigCount(int n);
    // The same under the name qvrctl's reconfiguration uses.
    void set_config_count(int count) { setConfigCount(count); }

    // ---- configuration shared memory: keys and the segment search ----
    // The key of generation n (its low byte) for the master configuration
    // file path (MasterConfigData::path() when null): a hash of the path, so
    // every program of the node finds the same key, and unlike a key made
    // from the file's inode it survives saveShmKey's rewrite of the file.
    // Never 0 (private) and never 0xFFFFFFFF.
    static int generateShmKey(int n, const char* path = nullptr);
    // Records the key in the master configuration file: its first
    // "QuarvConfigShmKey" through the end of that line is taken out and
    // "QuarvConfigShmKey = <key>" appended. The new text goes to a temporary
    // file beside it (O_CREAT|O_EXCL|O_NOFOLLOW, the old file's owner and
    // mode) that is renamed over it. A link (or anything but a plain file)
    // at the path is neither followed nor replaced: -1 with ELOOP (EINVAL).
    // 0, or -1 with errno; the file is then as it was.
    static int saveShmKey(int key, const char* file);
    // The key to look for first, from the master configuration record: the
    // recorded key when the record has one (SHM_KEY_IS_CONFIGURED and not
    // 0); with the flag but no key, QUARV_SHM_KEY when it is a non-zero
    // integer and the real user is root (another user's environment must
    // not choose root's segment); else generateShmKey(1) of the record's
    // file.
    static int chooseShmKey(const MasterConfigData& master);
    // The generation at which the segment search gives up; the last key it
    // tries is that of the generation before.
    static constexpr int MaxShmGeneration = 255;
    // Finds the segment to write, starting at key: a writing handle, locked
    // and attached, whose segment verifies (created when absent). A key held
    // by another application's segment, or one that cannot be locked or
    // attached, moves the search to the next generation of path's keys (2,
    // 3, ...); key and key_changed tell where it ended. The caller owns the
    // handle: deleting it detaches and gives the lock back. At generation
    // MaxShmGeneration it gives up: "Reach the max retry count of generate
    // shm key!" on standard error and a QvError naming op.
    static QvShmConfig* findShmForWrite(int& key, bool& key_changed, const char* op, const char* path = nullptr);
    // ---- (end of configuration shared memory) ----

    // ---- raw configuration buffers (the master with a database source) ----
    // The eight raw buffers of the configuration read last and the database
    // statistics of their sources, for the configuration service. They are
    // kept only by a reader that asked for them (QvConfigSource).
    // The buffers (empty when none are kept).
    const SimpleVector<datum>& rawBuffers();
    // Takes the bytes of buffers (left empty) and a reference on stats (may
    // be null); what was kept before is freed.
    void keepRawBuffers(SimpleVector<datum>& buffers, QvConfigStats* stats);
    // The statistics kept with the buffers, with a reference for the caller
    // (rel_ref); null when there are none.
    QvConfigStats* configStats();
    // The database's change stamp now with the master configuration file's
    // (DB_STATS), with a reference for the caller; null when the database
    // layer gives no stamp.
    static QvConfigStats* getDBTimes(const MasterConfigData& master);
    // ---- (end of raw configuration buffers) ----

protected:
    Semaphore config_count_lock{1, 0};
    int _config_count;

private:
    std::unique_ptr<QvRawConfig> raw_config_;
};
