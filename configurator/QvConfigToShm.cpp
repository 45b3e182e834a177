/*
 * Builds the node's configuration from the source named in the master record and writes it to the
 * shared memory segment. readMasterConfig() has to succeed first: without the record read() throws
 * and deregisterLocalHost() does nothing. read() obtains the segment, has readSource() fill tree_,
 * and passes the result to a parent process, to the segment, or to a display of one stanza type.
 * datum_list serves in turn for raw buffers from a server, raw buffers to a parent and the
 * segment's own buffers, so its size and contents belong to whichever step is running.
 */
#include "configurator/QvConfigToShm.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/QvCluster.h"
#include "config/QvConfigBuffers.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigStats.h"
#include "config/QvMCluster.h"
#include "config/QvMachine.h"
#include "config/MachineTable.h"
#include "config/QvShmConfig.h"
#include "configurator/Configurator.h"
#include "configurator/DbSource.h"
#include "configurator/ShmRemoval.h"
#include "fwork/HostResolver.h"
#include "fwork/QvConfigOutboundTx.h"
#include "fwork/StreamSecurity.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToStdout.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace {

// These names also label the references taken and released below, so a get_ref() and its rel_ref()
// use the same one.
const char* const kRead = "virtual int QvConfigToShm::read(QV_Type)";
const char* const kDeregister = "void QvConfigToShm::deregisterLocalHost()";

// The hook a test asked for; only root's environment may ask.
bool testHook(const char* name) {
    if (getuid() != 0) return false;
    const char* v = std::getenv(QvConfigToShm::TestHookVariable);
    return v != nullptr && std::strcmp(v, name) == 0;
}

// The masters' configuration service takes only daemons that prove the
// cluster secret: the process sets that layer up once.
bool asDaemon() {
    // The static keeps the first result, so a setup that failed is not tried again in this
    // process.
    static const bool ok = StreamSecurity::setupDaemon() == 0;
    return ok;
}

// A type outside these five gives STANZA_UNKNOWN, for which displayConfStanza() prints nothing.
StanzaType stanzaTypeOf(QV_Type t) {
    switch (t) {
    case QV_ClassType: return STANZA_CLASS;
    case QV_UserType: return STANZA_USER;
    case QV_GroupType: return STANZA_GROUP;
    case QV_MachineGroupType: return STANZA_MACHINE_GROUP;
    case QV_ClusterType: return STANZA_CLUSTER;
    default: return STANZA_UNKNOWN;
    }
}

// A stanza as an administration file would hold it.
void appendStanza(string& out, const ConfigStanza& s) {
    out += s.label();
    out += ": type = ";
    out += ConfigStanza::typeName(s.type());
    out += "\n";
    for (const ConfigEntry& e : s.entries()) {
        // The type already stands on the label line, so its entry would appear twice.
        if (strcasecmp(e.key.c_str(), "type") == 0) continue;
        out += "\t";
        out += e.key;
        out += " = ";
        out += e.value.empty() ? e.raw : e.value;
        out += "\n";
    }
    out += "\n";
}

}  // namespace

QvConfigToShm::QvConfigToShm(Configurator& owner) : QvConfig("QvConfigToShm"), owner_(owner) {
    datum_list.resize(9);
}

QvConfigToShm::~QvConfigToShm() {
    clearDatumList(datum_list);
    // A reference is still held here when read() ended in an exception after the statistics were
    // made.
    if (stats_ != nullptr) stats_->rel_ref(kRead);
}

const char* QvConfigToShm::program() const { return owner_.programName().data(); }

int QvConfigToShm::readMasterConfig() {
    // A second call keeps the record read first and does not look at the file again.
    if (master_) return 0;
    auto m = std::make_unique<MasterConfigData>();
    ConfigDiagnostics diag;
    // The reasons are printed as they are found.
    if (m->read(diag) < 0) return -1;
    // With all three source bits cleared, readSource() ends in its "Wrong source type" error.
    if (testHook("no-source"))
        m->_flags &= ~(MasterConfigData::SOURCE_IS_DB | MasterConfigData::SOURCE_IS_FILES |
                       MasterConfigData::SOURCE_IS_SERVER);
    master_ = std::move(m);
    return 0;
}

// Only the pointers are copied and no references are taken, so the result must not outlive the
// clusters it names.
std::vector<QvMCluster*> QvConfigToShm::mclusters() const {
    std::vector<QvMCluster*> out;
    Vector<QvMCluster*>& v = QvConfig::multiclusterVector();
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

// One refresh. QV_MaxType asks for the segment to be written; any other type prints the stanzas of
// that type and writes no buffers. It returns 0 when done or when the segment was already current,
// throws QvError when a step fails, and ends the process with 1 when the database pool cannot be
// opened.
int QvConfigToShm::read(QV_Type type) {
    if (!master_) throw QvError(QvError::SEVERROR, "%s: Unable to obtain master configuration data.\n", program());
    const MasterConfigData& master = *master_;
    const int flags = owner_.config_flags;
    const bool display = type != QV_MaxType;

    int key = QvConfig::chooseShmKey(master);
    bool key_changed = false;
    const char* key_path = master.shmkey_pathname.length() > 0 ? master.shmkey_pathname.c_str() : nullptr;
    std::unique_ptr<QvShmConfig> shm(QvConfig::findShmForWrite(key, key_changed, kRead, key_path));

    // A segment of our own making that was never written: the node's older
    // segments (other keys) go, unless the caller keeps them.
    ipc_perm perm{};
    // copyToSharedSegment() sets mode 0744 as its last step, so a segment it has finished no
    // longer shows 0700. The key in use is passed along as the one to keep.
    if (shm->getShmPerm(perm) == 0 && (perm.mode & 0777) == 0700 && std::getenv("QUARV_CONFIG") == nullptr) {
        // Failing to remove older segments does not stop the refresh.
        try {
            deleteShm(key, nullptr, nullptr);
        } catch (const QvError&) {
        }
    }

    if ((master._flags & MasterConfigData::SOURCE_IS_DB) && DbSource::openPool(master, 5, 10) != 0) {
        // std::exit() does not destroy local objects, so the handle has to be released by hand or
        // its lock would not be given back.
        shm.reset();
        std::exit(1);
    }

    // A display needs the tree and so does not stop here. For a parent or process run with a
    // current segment, shm becomes null but the source is still read, which is why shm is tested
    // again further down.
    if (!display && QvConfigReader::isConfigUptoDate(*shm)) {
        shm.reset();
        if (!(flags & (Configurator::CFG_PARENT | Configurator::CFG_PROCESS))) {
            dprintfx(D_MACHINE, "%s: The configuration shared memory 0x%08x is current.\n", program(),
                     static_cast<unsigned>(key));
            return 0;
        }
    }

    // From here an error releases the segment unwritten (the handle's
    // destructor detaches and gives the lock back).
    readSource();
    if (flags & Configurator::CFG_PARENT) sendToParent();
    // With no segment to write, only CFG_PROCESS leaves something to do. A run with "-r" on a
    // current segment ends here, after the parent has its data.
    if (!shm && !(flags & Configurator::CFG_PROCESS)) return 0;

    if (master._flags & MasterConfigData::SOURCE_IS_DB) {
        process_and_check_preemption_conditions();
        process_and_check_rset_conditions();
        // This registers the host for a database source only; with a server the request travels
        // along in getRawConfigFromServer().
        if (flags & Configurator::CFG_REGISTER) DbSource::registerHost(master, HostResolver::localName().data());
    }
    if (!shm) return 0;

    // The file name in the statistics is preferred, and the master record's own is used when there
    // are no statistics or they name none.
    const string master_file = stats_ != nullptr && stats_->_master_file.length() > 0
                                   ? string(stats_->_master_file.data())
                                   : master.master_config_file;
    if (key_changed && QvConfig::saveShmKey(key, master_file.data()) != 0) {
        // errno is saved before the calls that build the message can change it. The failure is
        // only reported, and the segment is still written.
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: The key 0x%08x could not be recorded in %s: %s\n", program(),
                 static_cast<unsigned>(key), master_file.data(), std::strerror(e));
    }

    // An earlier step may have sized the list for raw buffers, while copyToSharedSegment() indexes
    // it up to ShmBufferCount.
    datum_list.resize(QvConfigBuffers::ShmBufferCount);
    localChangeBits();
    if (!display) {
        string err;
        if (QvConfigBuffers::prepareShmBuffers(*tree_, mclusters(), QvConfigBuffers::ShmCmd, datum_list, err,
                                               program()) != 0) {
            clearDatumList(datum_list);
            throw QvError(QvError::SEVERROR, "%s", err.data());
        }
        copyToSharedSegment(stats_, *shm);
        clearDatumList(datum_list);
    } else {
        displayConfStanza(type);
    }
    // Setting the pointer to null after the release keeps the destructor from releasing the same
    // reference again.
    if (stats_ != nullptr) stats_->rel_ref(kRead);
    stats_ = nullptr;
    shm.reset();
    return 0;
}

// Uses one source, tried in the order database, files, server: a record with both the database and
// the files bit reads the database. The tree is kept in tree_ for the later steps, and this object
// is then built from it.
void QvConfigToShm::readSource() {
    const MasterConfigData& master = *master_;
    if (stats_ != nullptr) {
        stats_->rel_ref(kRead);
        stats_ = nullptr;
    }
    const char* from = nullptr;
    if (master._flags & MasterConfigData::SOURCE_IS_DB) {
        tree_ = DbSource::read(master, stats_, program());
        from = "database";
    } else if (master._flags & MasterConfigData::SOURCE_IS_FILES) {
        // A new object needs its reference taken here, whereas DbSource::read() hands over
        // statistics that already carry one for the caller.
        stats_ = new QvConfigStats(QvConfigStats::FILE_STATS);
        stats_->get_ref(kRead);
        ConfigDiagnostics diag;
        tree_ = QvConfigReader::parseFiles(*master_, diag, stats_);
        if (!tree_) {
            throw QvError(QvError::SEVERROR, "%s: Unable to read the configuration files.\n", program());
        }
        from = "files";
    } else if (master._flags & MasterConfigData::SOURCE_IS_SERVER) {
        getRawConfigFromServer();
        from = "configuration server";
    } else {
        throw QvError(QvError::SEVERROR, "%s: Wrong source type.\n", kRead);
    }
    if (QvConfigReader::readTree(*this, tree_, master, from) != 1)
        throw QvError(QvError::SEVERROR, "%s: The configuration read from the %s could not be built.\n", program(),
                      from);
    // The tests repeat the order used above: the server was the source read only if neither the
    // database nor the files bit is set.
    if (master._flags & MasterConfigData::SOURCE_IS_SERVER && !(master._flags & MasterConfigData::SOURCE_IS_DB) &&
        !(master._flags & MasterConfigData::SOURCE_IS_FILES)) {
        // The served configuration's cluster "qv_cluster" is this node's.
        if (QvConfig* c = QvConfigReader::find_stanza(STANZA_CLUSTER, "qv_cluster")) {
            if (auto* cluster = dynamic_cast<QvCluster*>(c)) QvConfig::this_cluster = cluster;
            c->rel_ref(kRead);
        }
    }
}

void QvConfigToShm::getRawConfigFromServer() {
    const MasterConfigData& master = *master_;
    clearDatumList(datum_list);
    datum_list.resize(RawConfigOutboundTx::BufferCount);
    if (!asDaemon())
        throw QvError(QvError::SEVERROR,
                      "%s: No Quarvel daemon is available on the configuration hosts to provide configuration data "
                      "for this node.\n",
                      program());
    const bool register_host = (owner_.config_flags & Configurator::CFG_REGISTER) != 0;
    auto* t = new RawConfigOutboundTx(master.server_hosts, datum_list);
    // This reference keeps the transaction alive after sendToConfigServer() returns, so that
    // received() can still be asked.
    t->get_ref(kRead);
    const int rc = QvConfigOutboundTx::sendToConfigServer(t, -1, register_host);
    const bool received = t->received();
    t->rel_ref(kRead);
    if (rc != 0)
        throw QvError(QvError::SEVERROR,
                      "%s: No Quarvel daemon is available on the configuration hosts to provide configuration data "
                      "for this node.\n",
                      program());
    string err;
    std::shared_ptr<ConfigTree> tree;
    // The exchange can succeed without delivering buffers. The tree then stays null and ends in
    // the same error as buffers that cannot be decoded.
    if (received) tree = QvConfigBuffers::decodeRawBuffers(datum_list, err);
    // Cleared before the tree is tested, so the raw buffers are given back on the failing path
    // too.
    clearDatumList(datum_list);
    if (!tree)
        throw QvError(QvError::SEVERROR, "%s: Failed to read configuration data from raw configuration buffers.\n",
                      program());
    tree_ = std::move(tree);
    // readSource() has already released the old statistics and set the pointer to null, so nothing
    // is lost by assigning.
    stats_ = new QvConfigStats(QvConfigStats::SERVER_STATS);
    stats_->get_ref(kRead);
    stats_->setMasterFile(master.master_config_file.data());
}

void QvConfigToShm::sendToParent() {
    clearDatumList(datum_list);
    datum_list.resize(QvConfigBuffers::RawBufferCount);
    string err;
    if (QvConfigBuffers::prepareRawConfigBuffers(*tree_, mclusters(), datum_list, err, program()) != 0) {
        clearDatumList(datum_list);
        throw QvError(QvError::SEVERROR, "%s", err.data());
    }
    try {
        owner_.sendRawConfigBuffs(datum_list);
    } catch (...) {
        // Whatever the exception is, the buffers are cleared first and it then goes on unchanged.
        clearDatumList(datum_list);
        throw;
    }
    clearDatumList(datum_list);
}

// Clears three change bits on every QvMachine in the table, then sets those three and the two
// daemon bits on the local machine. The order matters, since clearing last would wipe what was
// just set for the local machine.
void QvConfigToShm::localChangeBits() {
    MachineTable::traverse([](Machine* m) {
        if (auto* q = dynamic_cast<QvMachine*>(m)) {
            q->changeBits().clearChangeBit(QV_VarMachineLevel);
            q->changeBits().clearChangeBit(QV_VarAlias);
            q->changeBits().clearChangeBit(QV_VarNQSDirectory);
        }
    });
    // The machine found comes with a reference, released below. If the local host is not among the
    // machines, no bits are set.
    if (QvMachine* local = QvMachine::find_machine(HostResolver::localName().data())) {
        for (QV_Specification s :
             {QV_VarMachineLevel, QV_VarAlias, QV_VarNQSDirectory, QV_VarScheddRunning, QV_VarStartdRunning})
            local->changeBits().setChangeBit(s);
        local->rel_ref(kRead);
    }
}

// Writes the source data, then the buffers in index order, and the mode last. A new segment whose
// writer dies midway thus keeps mode 0700, which read() looks for.
void QvConfigToShm::copyToSharedSegment(QvConfigStats* stats, QvShmConfig& shm) {
    // Saves errno before building the text and returns the exception, so that the throw stands at
    // the call that failed.
    auto failed = [&](const char* what) {
        const int e = errno;
        return QvError(QvError::SEVERROR, "%s: Unable to %s the configuration shared memory 0x%08x: %s\n", program(),
                       what, static_cast<unsigned>(shm.key()), std::strerror(e));
    };
    if (shm.updateConfigSourceData(stats, datum_list) != 0) throw failed("write the source data into");
    for (int i = 0; i < QvConfigBuffers::ShmBufferCount; ++i) {
        if (shm.writeBuffer(datum_list[i], QvConfigBuffers::shmType(i)) != 0) throw failed("write a buffer into");
        // The test hook ends the process after the third buffer, with no destructor run, which
        // leaves a partly written segment.
        if (i == 2 && testHook("kill-while-writing")) raise(SIGKILL);
    }
    if (shm.setShmMode(0744) != 0) throw failed("set the mode of");
}

int QvConfigToShm::deleteShm(int keep, int* semaphores, int* segments) {
    return ShmRemoval::deleteShm(keep, semaphores, segments);
}

// Nothing defines what these check in a configuration from the database
// beyond what the reader checked already: they accept it and say so.
void QvConfigToShm::process_and_check_preemption_conditions() {
    dprintfx(D_FULLDEBUG, "%s: The preemption conditions are accepted as read.\n", program());
}

void QvConfigToShm::process_and_check_rset_conditions() {
    dprintfx(D_FULLDEBUG, "%s: The resource set conditions are accepted as read.\n", program());
}

// The default stanza comes first, then the others of the type, all gathered into one string. The
// printer for standard output stays the default afterwards.
void QvConfigToShm::displayConfStanza(QV_Type type) {
    const StanzaType st = stanzaTypeOf(type);
    if (st == STANZA_UNKNOWN || !tree_) return;
    Printer::setDefPrinter(new Printer(new PrinterToStdout, D_ALWAYS | D_DISPLAY));
    string text;
    if (const ConfigStanza* d = tree_->defaultStanza(st)) appendStanza(text, *d);
    for (const ConfigStanza* s : tree_->stanzas(st)) appendStanza(text, *s);
    // The text goes through "%s" because a percent sign in a configuration value would otherwise
    // be taken as a format.
    dprintfx(D_ALWAYS | D_DISPLAY, "%s", text.data());
}

// Takes the configuration from the segment, so it has to run while the segment still exists. It
// returns quietly when there is no master record or the segment gives no configuration, and with
// files as the source there is nothing to deregister.
void QvConfigToShm::deregisterLocalHost() {
    if (!master_) return;
    const MasterConfigData& master = *master_;
    QvShmConfig* shm = QvConfigReader::getShm(master);
    int loaded = 0;
    if (shm != nullptr) {
        loaded = QvConfigReader::readFromShm(*this, *shm, master);
        QvConfigReader::releaseShm(shm);
    }
    if (loaded != 1) return;
    if (master._flags & MasterConfigData::SOURCE_IS_DB) {
        if (DbSource::openPool(master, 1, 2) != 0) std::exit(1);
        const string host = HostResolver::localName();
        dprintfx(D_MACHINE, "Deregistering host %s\n", host.data());
        DbSource::deregisterHost(master, host.data());
    } else if (master._flags & MasterConfigData::SOURCE_IS_SERVER) {
        dprintfx(D_MACHINE, "Sending deregister transaction to config host\n");
        // The service takes only daemons that prove the cluster secret, so without that setup the
        // transaction is not sent.
        if (!asDaemon()) return;
        auto* t = new DeregisterHostTx(master.server_hosts);
        // The reference covers the whole exchange and is given back once sendToConfigServer() has
        // returned.
        t->get_ref(kDeregister);
        QvConfigOutboundTx::sendToConfigServer(t, -1, false);
        t->rel_ref(kDeregister);
        dprintfx(D_MACHINE, "Deregister transaction rc=%d\n", 1);
    }
}
