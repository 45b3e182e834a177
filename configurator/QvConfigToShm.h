#pragma once
// The configurator's configuration object: the refresh that reads the
// configuration from its source and writes it into the node's segment (or
// prints one stanza type, or hands the raw buffers to a parent process).
//
// The source is the master configuration record's: the database (bit 1),
// the files (bit 2) or the masters' configuration service (bit 4), in that
// order. Whatever the source, its configuration becomes one parse tree,
// which the process builds its model from (QvConfigReader::readTree) and
// the buffers are encoded from.
//
// Errors are thrown as QvError; the segment is then released unwritten.
#include <memory>
#include <vector>

#include "config/QvConfig.h"
#include "config/parser/ConfigTree.h"
#include "config/parser/MasterConfigData.h"
#include "sdo/QvType.h"
#include "sdo/stream/Datum.h"
#include "util/SimpleVector.h"

class Configurator;
class QvConfigStats;
class QvMachine;
class QvShmConfig;

class QvConfigToShm : public QvConfig {
public:
    explicit QvConfigToShm(Configurator& owner);
    ~QvConfigToShm() override;

    using QvConfig::deleteShm;
    using QvConfig::displayConfStanza;
    using QvConfig::read;

    // The refresh. type is the stanza type "-D" asked for (QV_MaxType:
    // none). 0, or throws.
    virtual int read(QV_Type type);
    // Removes the node's configuration segments but keep's; counts into the
    // counters when given. 0.
    virtual int deleteShm(int keep, int* semaphores, int* segments);
    // Prints every stanza of the type ("default" first), one text on
    // standard output. Nothing for QV_MaxType.
    virtual void displayConfStanza(QV_Type type);
    // The configurator never starts itself.
    int runConfigurator() override { return 0; }

    // Deregisters this host at its source (the delete mode's first step):
    // nothing without a master record or a configuration readable from the
    // segment.
    void deregisterLocalHost();
    void process_and_check_preemption_conditions();
    void process_and_check_rset_conditions();

    // Reads the master configuration record (the first time): 0, or -1 when
    // the file cannot be read (the record stays absent).
    int readMasterConfig();
    MasterConfigData* masterConfig() { return master_.get(); }
    void dropMasterConfig() { master_.reset(); }

    SimpleVector<datum> datum_list{10, 5};
    std::vector<QvMachine*> mach_list;

    // Test hooks, honoured only for root (QV_CONFIGURATOR_TEST_HOOK):
    // "no-source" clears the record's source bits; "kill-while-writing"
    // ends the process with SIGKILL in the middle of the segment's write,
    // while it holds the lock.
    static constexpr const char* TestHookVariable = "QV_CONFIGURATOR_TEST_HOOK";

private:
    // Step 7: the configuration of the record's source into tree_ and the
    // model, with the source's statistics in stats_.
    void readSource();
    void getRawConfigFromServer();
    // The raw buffers of the tree to the parent process ("-r").
    void sendToParent();
    void localChangeBits();
    void copyToSharedSegment(QvConfigStats* stats, QvShmConfig& shm);
    std::vector<class QvMCluster*> mclusters() const;
    const char* program() const;

    Configurator& owner_;
    std::unique_ptr<MasterConfigData> master_;
    std::shared_ptr<ConfigTree> tree_;
    QvConfigStats* stats_ = nullptr;
};
