#pragma once
// The central manager stand-in: a network process of the central manager's
// kind on the project's frame. It listens on the cluster's negotiator and
// collector ports with one command table, learns the machines from the
// cluster configuration (and the resource manager's forwards), learns the
// jobs from the schedds, and starts each idle serial step on the first free
// machine, and each idle parallel step whose node asks for N machines on the
// first N free ones at once. It keeps nothing on disk.
//
//   Quarv_negotiator [-f] [-c comm-dir] [-C core-dir] [-j journal]
//                    [-i pass-seconds] [-b backoff-seconds]
//                    [-s fair-share-interval] [-w] [-O order-dir]
//
// -w: start orders ask the startd to enforce the wall-clock limit.
// -O: each pass sends the orders of the directory's files (one line each,
// CmOrder.h) to their steps' schedds, journals them and removes the files.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "CmTable.h"
#include "fwork/QvNetProcess.h"

class MachineQueue;
class OutboundTransAction;
class QvConfig;

class Negotiator : public QvNetProcess {
public:
    static constexpr int DefaultPort = 9614;
    static constexpr int DefaultScheddPort = 9605;
    static constexpr int DefaultStartdPort = 9611;
    // The resource manager's energy-aware data (no name in the command list yet).
    static constexpr int SendEnergyAwareInfoCmd = 246;

    Negotiator();
    ~Negotiator() override;
    static Negotiator* the() { return the_; }

    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    void usage() override;
    void handleSigterm() override;

    CmTable& table() { return table_; }
    int backoff() const { return backoff_; }
    int fairShareInterval() const { return fair_share_; }

    // Another pass soon: something changed that may change its outcome.
    void wake();
    // Resync with the schedd: 25, then 118.
    void resync(const std::string& schedd);
    // Hands t to the stream queue of host:port (made on first use).
    void send(const std::string& host, int port, OutboundTransAction* t);
    int scheddPort() const { return schedd_port_; }

private:
    void readMachines();
    void passLoop();
    void runOrders();
    void stopPasses();

    static Negotiator* the_;
    CmTable table_;
    QvConfig* config_ = nullptr;
    std::string journal_;
    std::string order_dir_;
    // -1: not given on the command line (then NEGOTIATOR_INTERVAL and
    // NEGOTIATOR_BACKOFF, else 5 and 10); a journal not given comes from
    // NEGOTIATOR_JOURNAL. A master starts the stand-in with its own command
    // line only, so these keywords carry the test's options.
    int interval_ = -1;
    int backoff_ = -1;
    int fair_share_ = -1;  // -1: from the configuration
    bool wall_clock_ = false;
    int port_ = DefaultPort;
    int collector_port_ = DefaultPort;
    int schedd_port_ = DefaultScheddPort;
    std::vector<std::string> schedd_hosts_;

    std::mutex queue_lock_;
    std::map<std::string, MachineQueue*> queues_;

    std::mutex pass_lock_;
    std::condition_variable pass_cv_;
    bool pass_wanted_ = true;
    bool stopping_ = false;
    std::thread pass_thread_;
};
