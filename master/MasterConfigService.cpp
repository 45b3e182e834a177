// The configuration service: its listener, the three transactions, the host
// registration queue and thread, and the thread that compares the
// configuration in use with the database.
#include "master/MasterConfigService.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBStatement.h"
#include "base_class/TxObject.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigStats.h"
#include "config/db/QvConfigDatabase.h"
#include "config/parser/MasterConfigData.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/QvConfigOutboundTx.h"
#include "master/Master.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

const char* peerName(Machine* m) { return m != nullptr ? m->name().data() : ""; }

bool stampNow(const String&, int64_t& stamp) { return QvConfigDatabase::getDBTimes(stamp) == 0; }

const char* const RegLock = "_registration_lock";

}  // namespace

// ---- the transactions ----

void InboundRawConfiguratorTransAction::do_command() {
    static const char* const fn = "virtual void InboundRawConfiguratorTransAction::do_command()";
    const char* from = peerName(machine);
    dprintfx(D_COMMAND, "@@@ %s: RawCfgCmd from %s\n", fn, from);
    dprintfx(D_MACHINE, "%s: inbound raw trans action from machine %s.\n", fn, from);
    stream->skiprecord();
    Master* master = Master::theMaster;
    int ack = 0;
    if (!Master::configSourceIsDB()) {
        dprintfx(D_ALWAYS, "%s: Quarvel is not configured to use a database.\n", fn);
        ack = -1;
    }
    // The buffers as they are now: a reconfiguration may replace them while
    // this peer reads.
    std::vector<std::string> buffers;
    if (ack == 0 && master != nullptr && master->configObject() != nullptr) {
        CONFIG_READ_LOCK(QvConfigReadLock::processLock());
        const SimpleVector<datum>& held = master->configObject()->rawBuffers();
        buffers.resize(static_cast<size_t>(held.size()));
        for (int i = 0; i < held.size(); ++i)
            if (held[i].dptr != nullptr) buffers[static_cast<size_t>(i)].assign(held[i].dptr, held[i].dsize);
        CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
    }
    stream->encode();
    bool sent = xdr_int(stream->xdrs(), &ack) != 0;
    if (!sent) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", fn, from);
    status_ = 1;
    if (ack == 0) {
        dprintfx(D_MACHINE, "%s: Writing count of raw buffers to configurator.\n", fn);
        int count = static_cast<int>(buffers.size());
        if (!xdr_int(stream->xdrs(), &count)) {
            dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, from);
            status_ = 0;
            return;
        }
        for (std::string& b : buffers) {
            datum d;
            d.dptr = b.data();
            d.dsize = static_cast<int>(b.size());
            if (!stream->route(&d)) {
                dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, from);
                status_ = 0;
                if (master != nullptr) master->requestHostRegistration(from);
                return;
            }
        }
    }
    if (ack != 0 && !sent) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, from);
        status_ = 0;
    } else if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, from);
        status_ = 0;
    }
    if (master != nullptr) master->requestHostRegistration(from);
}

void DeregisterHostCommandIn::do_command() {
    const char* from = peerName(machine);
    dprintfx(D_COMMAND | D_MACHINE, "@@@ %s: DeregisterHostCmd from %s\n",
             "virtual void DeregisterHostCommandIn::do_command()", from);
    stream->skiprecord();
    status_ = 1;
    if (Master::theMaster != nullptr) Master::theMaster->requestHostDeregistration(from);
}

void QvConfigStatsInboundTx::set_thread_control() { Thread::loseControl(); }

void QvConfigStatsInboundTx::do_command() {
    static const char* const fn = "virtual void QvConfigStatsInboundTx::do_command()";
    const char* from = peerName(machine);
    dprintfx(D_MACHINE, "%s: Received ConfigStats request from machine = %s\n", fn, from);
    dprintfx(D_COMMAND, "@@@ %s: ConfigStats from %s\n", fn, from);
    stream->skiprecord();
    Master* master = Master::theMaster;
    int ack = 0;
    QvConfigStats* stats = nullptr;
    if (!Master::configSourceIsDB() || master == nullptr) {
        ack = -1;
        dprintfx(D_ALWAYS, "%s: Quarvel is not configured to use a database.\n", fn);
    } else if (!master->waitForConfigFromDB()) {
        // Nothing would ever compare the configuration with the database.
        ack = -2;
        dprintfx(D_ALWAYS, "%s: Unable to get QvConfigDBStats object.\n", fn);
    } else {
        CONFIG_READ_LOCK(QvConfigReadLock::processLock());
        if (!Master::configSourceIsDB()) {
            ack = -1;
            dprintfx(D_ALWAYS, "%s: Quarvel is not configured to use a database.\n", fn);
        } else if ((stats = master->configObject()->configStats()) == nullptr) {
            ack = -2;
            dprintfx(D_ALWAYS, "%s: Unable to get QvConfigDBStats object.\n", fn);
        }
        CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
    }
    stream->encode();
    bool sent = xdr_int(stream->xdrs(), &ack) != 0;
    if (!sent) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", fn, from);
    if (ack == 0 && stats != nullptr) {
        dprintfx(D_ALWAYS, "Routing QvConfigDBStats.\n");
        stream->routeFlag(StatsRoute);
        Element* e = stats;
        if (sent) sent = stream->route(e) != 0;
        stats->rel_ref("virtual void QvConfigStatsInboundTx::do_command()");
    }
    if (!sent || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, from);
        status_ = 0;
        return;
    }
    status_ = 1;
}

// ---- start-up ----

bool Master::configSourceIsDB() {
    return (QvConfigReader::masterConfig()._flags & MasterConfigData::SOURCE_IS_DB) != 0;
}

bool Master::openConfigDatabase() {
    const MasterConfigData master = QvConfigReader::masterConfig();
    if (!(master._flags & MasterConfigData::SOURCE_IS_DB)) return true;
    if (QvConfigDatabase::initDBConnectionPool(master, 1, 5) != 0) return false;
    QvConfigStats::dbStampSource = stampNow;
    return true;
}

void Master::startConfigService() {
    if (!configSourceIsDB()) return;
    startConfigConnectionThread();
    startGetConfigFromDBThread();
}

int Master::startConfigConnectionThread() {
    int port = QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->get_master_config_port()
                                                 : QvConfigOutboundTx::DefaultServicePort;
    if (port < 0) port = QvConfigOutboundTx::DefaultServicePort;
    return startListener(new InetListenInfo(port, QvConfigOutboundTx::ServiceName));
}

int Master::startGetConfigFromDBThread() {
    const int rc = Thread::start(Thread::default_attrs, getConfigFromDBThread, this, Thread::NO_CONFIG_LOCK_AT_STARTUP,
                                 "Get configuration from DB");
    {
        std::lock_guard<std::mutex> g(get_db_conf_mtx);
        db_conf_threadId = rc;
    }
    if (rc < 0) dprintfx(D_ALWAYS, "Cannot start new thread to get configuration from database. rc = %d\n", rc);
    // Requests that came before the start learn the outcome.
    fin_get_db_conf_cnd.notify_all();
    return rc;
}

// ---- the database-configuration thread ----

void Master::getConfigFromDBThread(void* arg) {
    auto* m = static_cast<Master*>(arg);
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(m->get_db_conf_mtx);
            m->start_get_db_conf_cnd.wait(lk, [m] { return m->db_conf_req_count > 0; });
        }
        bool reconfigure = false;
        // The database first: a slow answer holds up no reconfiguration.
        QvConfigStats* now = QvConfig::getDBTimes(QvConfigReader::masterConfig());
        Semaphore& lock = QvConfigReadLock::processLock();
        CONFIG_READ_LOCK(lock);
        if (QvConfigStats* in_use = m->configObject() ? m->configObject()->configStats() : nullptr) {
            reconfigure = in_use->isMasterFileChanged() || (now != nullptr && in_use->differsFrom(*now));
            in_use->rel_ref("static void Master::getConfigFromDBThread(void*)");
        }
        CONFIG_RELEASE_LOCK(lock);
        if (now != nullptr) now->rel_ref("static void Master::getConfigFromDBThread(void*)");
        // The reading takes the configuration lock for writing itself.
        if (reconfigure) m->reconfigCmd();
        {
            std::lock_guard<std::mutex> g(m->get_db_conf_mtx);
            m->db_conf_req_count = 0;
            ++m->db_conf_passes;
        }
        m->fin_get_db_conf_cnd.notify_all();
    }
}

bool Master::waitForConfigFromDB() {
    // The caller holds neither the control token nor the configuration lock:
    // a reconfiguration needs the lock for writing.
    std::unique_lock<std::mutex> lk(get_db_conf_mtx);
    if (db_conf_threadId < 0) return false;
    const long passes = db_conf_passes;
    ++db_conf_req_count;
    start_get_db_conf_cnd.notify_one();
    fin_get_db_conf_cnd.wait(lk, [&] { return db_conf_passes != passes; });
    return true;
}

// ---- host registration ----

void Master::requestHostRegistration(const char* host) {
    queueRegistrationRequest(new RegRequest(RegRequest::QV_REGISTER_HOST, host));
}

void Master::requestHostDeregistration(const char* host) {
    queueRegistrationRequest(new RegRequest(RegRequest::QV_DEREGISTER_HOST, host));
}

void Master::queueRegistrationRequest(RegRequest* request) {
    WRITE_LOCK(_registration_lock, RegLock);
    _reg_request_queue.push_back(request);
    if (_registration_threadId < 0) startHostRegistrationThread();
    RELEASE_LOCK(_registration_lock, RegLock);
}

// With _registration_lock held.
void Master::startHostRegistrationThread() {
    _registration_threadId = Thread::start(Thread::default_attrs, runHostRegistrationThread, this,
                                           Thread::UNCONTROLLED_THREAD, "Host registration thread");
    if (_registration_threadId < 0)
        dprintfx(D_ALWAYS, "%s: Cannot start host registration thread. rc = %ld\n",
                 "void Master::startHostRegistrationThread()", _registration_threadId);
    else
        ++registration_threads_started;
}

void Master::runHostRegistrationThread(void* master) { static_cast<Master*>(master)->hostRegistrationThread(); }

void Master::hostRegistrationThread() {
    static const char* const fn = "void Master::hostRegistrationThread()";
    DBConnectionPool* pool = DBConnectionPool::Instance();
    DBConnection* conn = nullptr;
    for (int attempt = 0; pool != nullptr && conn == nullptr && attempt < 5; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        conn = pool->checkout();
    }
    if (conn == nullptr) {
        dprintfx(D_CATALOG | D_ALWAYS, 61, 2, "%1$s: 2544-002 Cannot get a connection from the database connection pool.\n",
                 fn);
        WRITE_LOCK(_registration_lock, RegLock);
        for (RegRequest* r : _reg_request_queue) delete r;
        _reg_request_queue.clear();
        RELEASE_LOCK(_registration_lock, RegLock);
    } else {
        bool close_connection = false;
        const string self = HostResolver::localName();
        {
            TxObject tx(conn);
            tx.setAutoCommit(false);
            std::vector<RegRequest*> work;
            WRITE_LOCK(_registration_lock, RegLock);
            work.swap(_reg_request_queue);
            RELEASE_LOCK(_registration_lock, RegLock);
            size_t next = 0;
            while (next < work.size()) {
                RegRequest* r = work[next++];
                int rc = 0;
                string text;
                if (r->_reg_type == RegRequest::QV_REGISTER_HOST) {
                    const DBStatement call = DBStatement::call("SPQVR_RegisterHost", {r->_reg_host, self});
                    text = call.text();
                    dprintfx(D_MACHINE, "%s: Registering host with \"%s\"\n", fn, text.data());
                    rc = tx.execStmt(call);
                } else if (r->_reg_type == RegRequest::QV_DEREGISTER_HOST) {
                    const DBStatement call = DBStatement::call("SPQVR_DeregisterHost", {r->_reg_host});
                    text = call.text();
                    dprintfx(D_MACHINE, "%s: Deregistering host with \"%s\"\n", fn, text.data());
                    rc = tx.execStmt(call);
                }
                delete r;
                if (rc == 0) rc = tx.commit();
                if (rc != 0) {
                    dprintfx(D_ALWAYS,
                             "%s: Call to database stored procedure, \"%s\", was not successful. SQL STATUS=%d.\n", fn,
                             text.data(), rc);
                    tx.rollback();
                    // The rest go ahead of what came meanwhile, on a new
                    // connection; the refused one is not tried again.
                    WRITE_LOCK(_registration_lock, RegLock);
                    _reg_request_queue.insert(_reg_request_queue.begin(), work.begin() + static_cast<long>(next),
                                              work.end());
                    RELEASE_LOCK(_registration_lock, RegLock);
                    close_connection = true;
                    break;
                }
                if (next == work.size()) {
                    work.clear();
                    next = 0;
                    WRITE_LOCK(_registration_lock, RegLock);
                    work.swap(_reg_request_queue);
                    RELEASE_LOCK(_registration_lock, RegLock);
                }
            }
        }
        if (close_connection)
            delete conn;
        else
            pool->checkin(conn);
    }
    WRITE_LOCK(_registration_lock, RegLock);
    _registration_threadId = -1;
    if (!_reg_request_queue.empty()) startHostRegistrationThread();
    RELEASE_LOCK(_registration_lock, RegLock);
}

size_t Master::registrationBacklog() {
    WRITE_LOCK(_registration_lock, RegLock);
    const size_t n = _reg_request_queue.size();
    RELEASE_LOCK(_registration_lock, RegLock);
    return n;
}

bool Master::registrationRunning() {
    WRITE_LOCK(_registration_lock, RegLock);
    const bool running = _registration_threadId >= 0;
    RELEASE_LOCK(_registration_lock, RegLock);
    return running;
}
