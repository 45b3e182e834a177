#pragma once
// The network process every daemon object derives from: the frame of
// NetProcess plus the signal routing, the process's queues to the central
// manager, the collector, the resource manager and the region manager, and
// the defaults a daemon overrides where it needs to.
#include <atomic>
#include <mutex>
#include <vector>

#include "fwork/CentralRoles.h"
#include "fwork/NetProcess.h"
#include "fwork/RouteDaemon.h"
#include "util/String.h"

class Machine;
class MachineQueue;
class OutboundTransAction;
class QvMCluster;
class QvSwitchAdapter;
class RefcountedHashtable;
class Job;
class Step;

class QvNetProcess : public NetProcess {
public:
    typedef void (QvNetProcess::*SignalMethod)();

    QvNetProcess();
    ~QvNetProcess() override;

    // The process object when it is a QvNetProcess, else null.
    static QvNetProcess* theQvNetProcess();

    int initialize(int argc, char** argv) override;
    int config() override;
    // The table with the framework's control entries (FrameworkControlEntries.h),
    // which every daemon on the frame serves; a daemon's own registrations,
    // made after, replace them.
    void initCommandTable() override;
    // Routes SIGQUIT, SIGINT, SIGTERM, SIGHUP and SIGUSR2 to their handlers.
    void set_sigs() override;

    // From then on sig runs handler on this process object (on the signal
    // thread). 0, or -1 for a signal that cannot be handled.
    int registerSignal(int sig, SignalMethod handler);

    // Sets the master's ports of the machines (Machine::master_stream_port,
    // master_dgram_port) from the central roles, then the log, the security
    // layer and the queues.
    virtual int init_params();
    // Loads the cluster secret and installs the security layer of the
    // process's connections; nonzero (logged) when the daemon must not start.
    virtual int do_sec_setup();
    virtual void init_printer();
    virtual void init_queues();

    // Hand t to the process's queue for that peer: nonzero when queued. When
    // there is no such queue the transaction is released and 0 returned.
    virtual int queueNegotiator(OutboundTransAction* t);
    virtual int queueCollector(OutboundTransAction* t);
    virtual int queueResourceManager(OutboundTransAction* t);
    virtual int queueRegionalManager(OutboundTransAction* t);

    // The queues those calls use, each with the machine at its other end. The
    // process takes over the caller's reference on q and releases the queue it
    // replaces; null removes the queue.
    void setNegotiatorQueue(MachineQueue* q, Machine* m);
    void setCollectorQueue(MachineQueue* q, Machine* m);
    void setResourceManagerQueue(MachineQueue* q, Machine* m);
    void setRegionalManagerQueue(MachineQueue* q, Machine* m);
    // A reference to each peer queue now in place. A queue's end waits for
    // its sender, so one replaced under a lock the sender may need must end
    // after that lock: the caller releases these then.
    std::vector<MachineQueue*> peerQueueRefs();
    // The machines at the other end of those queues (null when none); no
    // reference for the caller: the process keeps one while it holds them.
    Machine* resourceManagerMachine();
    Machine* regionalManagerMachine();
    Machine* collectorMachine();
    // The central roles of the configuration in use (centralRolesSource);
    // the defaults when none has been read.
    static CentralRoles centralRoles();
    static CentralRoles (*centralRolesSource)();
    // The negotiator and collector queues to the primary central manager, on
    // the central manager's and the collector's stream ports. Returns the
    // negotiator queue and sets cm to its machine (no references for the
    // caller: the process holds them); null when no central manager is named.
    MachineQueue* initCentralManagerQueues(const CentralRoles& roles, Machine** cm = nullptr);
    // The queue to the primary resource manager on its stream port; false
    // when no resource manager is named.
    bool initResourceManagerQueue(const CentralRoles& roles);
    // The stream ports of the node's daemons, from the central roles of the
    // configuration in use (set_daemon_port_numbers fills them).
    struct DaemonPorts {
        int startd = 0, negotiator = 0, collector = 0, schedd = 0, schedd_status = 0, master = 0, resd = 0,
            regmgr = 0;
    };
    void set_daemon_port_numbers();
    const DaemonPorts& daemonPorts() const { return daemon_ports_; }
    // 1 when some process holds the TCP port on this node's address (a bind
    // there fails with EADDRINUSE), else 0. Nodes that share a machine on
    // their own loopback addresses do not see each other's ports.
    static int daemon_running(int port);
    // The speed factor of this node's machine in the configuration in use
    // (machineFactorSource); 1 when none is known.
    static float getMachineFactor();
    static float (*machineFactorSource)();

    // Seconds a region manager may stay silent before regmgrRecovery acts.
    int regmgr_timeout = 300;
    // Whether the process knows its central manager (has a queue to it).
    bool hasNegotiatorQueue();
    // The name of that central manager's machine; empty when none.
    string negotiatorName();

    // A new central manager (resource manager): the process's queues to it
    // (the negotiator and collector queues; the resource manager queue) send
    // to that host from now on, on the ports they had.
    virtual void cmChange(string host);
    virtual void resdChange(string host);
    // The host the central manager queues send to; empty when none.
    string centralManagerName();

    // The result of one job of a spool move, to the move command waiting at
    // host and port: one plain MoveSpoolJobsCmd record holding the data type,
    // the return code, the message, the job's id and the flag (1: this
    // daemon holds the job now). Nonzero when the record went out. The job
    // is named by its id: its class lives above this library.
    virtual int sendMoveSpoolReturnData(const string& job_id, int data_type, int return_code, const string& message, int port,
                                        const string& host, int flag);

    virtual void regmgrRecovery(string host, int how);
    virtual unsigned transactionOrigin();
    virtual int statusUpdateAck(int ack, Step* step);
    virtual string getProcessUidName();
    // The communication directory; when empty it is first taken from the
    // local cluster (communicationDirectorySource), once.
    virtual string commDirectory();
    virtual void adapterFailure(QvSwitchAdapter* adapter);
    virtual void adapterRecovery(QvSwitchAdapter* adapter);
    virtual void set_reconfig_adapters();
    virtual int get_reconfig_adapters();
    virtual void clear_reconfig_adapters();
    virtual void set_dynamic_adapters();
    virtual int get_dynamic_adapters();
    virtual void clear_dynamic_adapters();
    virtual bool get_reconfig_adapters_ioctl_only();
    virtual void set_reconfig_adapters_ioctl_only(bool on);
    virtual void addStartdToVerify(string& host);
    // The daemons' periodic timers call it at every tick. A daemon is the
    // master's child: once that parent is gone (the process was handed to
    // process 1) it logs "<myName()> has been orphaned! <myName() after its
    // first '_'> will shutdown.\n" and ends through orphaned(). Nothing while
    // orphanCheckApplies() says no (a daemon that is already ending).
    virtual void check_orphan();
    // Prepares the spool directory that the configuration names
    // (spoolDirectorySource): makes it (mode 0755) when it is missing. 0 when
    // it is a directory, which spoolDirectory() then names; otherwise the
    // failure is logged, nonzero returned, and spoolDirectory() is empty, so
    // that nothing is put anywhere else.
    virtual int init_spool();
    string spoolDirectory();
    // Only the managers that verify startds take a list: logs and returns -1.
    virtual int addStartdListToVerify(RefcountedHashtable* hosts, string& from);

    // Defaults that the daemons override where they serve them: drain the
    // central-manager queue; the switch table index (0); mail to other
    // clusters and the local administrators, and the cluster up and down
    // threads (nothing).
    // Drains the central manager's queue and holds it until unBlockNegotiator.
    virtual void drainNegotiator();
    virtual void unBlockNegotiator();
    virtual int switchTableIndex() { return 0; }
    virtual void sendRemoteMail(string&, string&, string&, string&, string*) {}
    virtual void sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
    virtual void startClusterDownThread(QvMCluster*) {}
    virtual void startClusterUpThread(QvMCluster*) {}

    // SIGQUIT, SIGINT and SIGTERM end the process (exit code 0); the others
    // do nothing unless a daemon overrides them.
    virtual void handleSigquit();
    virtual void handleSigint();
    virtual void handleSigterm();
    virtual void handleSighup();
    virtual void handleSigtstp();
    virtual void handleSigusr1();
    virtual void handleSigusr2();
    virtual void handleSigcont();
    virtual void handleSigpipe();

    // The limit on a step's rejections and what happens when it is reached:
    // a negative maximum means no limit; hold (of getHoldType's kind) when
    // isActionHold, else cancel.
    enum RejectHoldType : int { USERHOLD = 0, SYSHOLD = 1 };
    int getMaxJobReject() const { return max_job_reject_.load(); }
    bool isActionHold() const { return action_hold_.load(); }
    RejectHoldType getHoldType() const { return hold_type_.load(); }
    void setRejectLimit(int max, bool hold, RejectHoldType type) {
        max_job_reject_ = max;
        action_hold_ = hold;
        hold_type_ = type;
    }

    // Where commDirectory finds the local cluster's directory (installed by
    // the configuration layer); null: nowhere.
    static string (*communicationDirectorySource)();
    // Where init_spool finds the spool directory (installed by the
    // configuration layer); null: nowhere.
    static string (*spoolDirectorySource)();

protected:
    // Lets the peer queues go; their senders stop with them. A derived
    // daemon whose overrides the senders call does this in its own
    // destructor, before its own part goes.
    void dropPeerQueues();
    // Whether check_orphan may act now.
    virtual bool orphanCheckApplies();
    // Whether the parent that started the process is gone.
    virtual bool parentGone();
    // An orphaned daemon's end: by default what SIGTERM does.
    virtual void orphaned();

    string process_uid_name;
    string comm_directory;

private:
    struct PeerQueue {
        MachineQueue* queue = nullptr;
        Machine* machine = nullptr;
    };
    void setQueue(PeerQueue& slot, MachineQueue* q, Machine* m);
    int queueTo(PeerQueue& slot, OutboundTransAction* t, const char* what);
    static void signalTrampoline(int sig);

    std::mutex queue_lock_;
    PeerQueue negotiator_;
    PeerQueue collector_;
    PeerQueue resource_manager_;
    PeerQueue regional_manager_;
    DaemonPorts daemon_ports_;
    std::mutex comm_lock_;
    std::mutex spool_lock_;
    string spool_directory_;
    std::atomic<int> max_job_reject_{-1};
    std::atomic<bool> action_hold_{true};
    std::atomic<RejectHoldType> hold_type_{USERHOLD};
};
