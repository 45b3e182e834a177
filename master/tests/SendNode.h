#pragma once
// An in-process master whose daemon table holds the records a test chooses,
// with one peer per daemon on the node's loopback address playing it on the
// port the master sends to. The log is captured; the master's queue traces
// ("<name> (<number>) queued for the <daemon>.") tell the order of the sends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/QvMachine.h"
#include "fwork/CentralRoles.h"
#include "fwork/HostResolver.h"
#include "fwork/MachineQueue.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "standins/peer/Peer.h"
#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"
#include "thread/tests/LogCapture.h"
#include "util/testing/TestPort.h"

// Whether text holds what, and how often.
inline bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class SendNode {
public:
    // The daemons that have a peer (the others never receive anything).
    static constexpr int Slots[] = {Master::CM, Master::SCHEDD, Master::STARTD, Master::REGMGR, Master::RESD};

    // n: the node's address 127.0.0.n. Every peer listens unless the test
    // starts it later (listen).
    explicit SendNode(int n, bool listening = true) : address_("127.0.0." + std::to_string(n)) {
        if (ProcessQueuedInterrupt::process_manager == nullptr) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
        char tmpl[] = "/tmp/qv-sendnode-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/hosts") << address_ << " " << Name << "\n";
        setenv("QV_HOSTS_FILE", (dir_ + "/hosts").c_str(), 1);
        HostResolver::setLocalName(Name);
        MachineQueue::retry_base_ms = 20;
        MachineQueue::retry_max_ms = 200;
        for (int s : Slots) {
            int p;
            do p = qvtest::freePortBelowEphemeral(address_.c_str());
            while (taken(p));
            ports[s] = p;
            peers[s].on(111, [](Exchange& x) { x.answer(1); });
            peers[s].on(112, [](Exchange& x) { x.answer(1); });
            peers[s].on(113, [](Exchange& x) { x.answer(1); });
            peers[s].on(145, [](Exchange& x) { x.answer(1); });
            if (listening) listen(s);
        }
        roles() = CentralRoles();
        roles().cm_list = {Name};
        roles().resd_list = {Name};
        roles().cm_stream_port = roles().collector_stream_port = ports[Master::CM];
        roles().schedd_stream_port = ports[Master::SCHEDD];
        roles().startd_stream_port = ports[Master::STARTD];
        roles().regmgr_stream_port = ports[Master::REGMGR];
        roles().resd_stream_port = ports[Master::RESD];
        QvNetProcess::centralRolesSource = [] { return roles(); };
        QvMachine::schedd_stream_port = ports[Master::SCHEDD];
        QvMachine::startd_stream_port = ports[Master::STARTD];
    }
    ~SendNode() {
        setRecords({});
        QvNetProcess::centralRolesSource = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void listen(int slot) {
        if (peers[slot].listenTcp(address_.c_str(), ports[slot]) != ports[slot])
            ADD_FAILURE() << "cannot listen on " << address_ << ":" << ports[slot];
    }

    // The table holds records for exactly these slots.
    void setRecords(const std::set<int>& slots) {
        std::unique_lock<std::shared_mutex> g(master.daemon_list_lock);
        for (int i = 0; i < Master::MAX_DAEMON_COUNT; ++i) {
            DaemonProcess*& d = master.daemon_processes[i];
            if (d) d->rel_ref("SendNode");
            d = nullptr;
            if (slots.count(i)) {
                d = DaemonProcess::allocateDaemonProcess(i);
                d->get_ref("SendNode");
            }
        }
    }

    // The sends queued since the last call, in order: (command, daemon).
    std::vector<std::pair<int, std::string>> queued() {
        std::vector<std::pair<int, std::string>> out;
        const std::string text = log.take();
        static const std::regex line(R"(\((\d+)\) queued for the ([a-z ]+)\.)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
            out.emplace_back(std::stoi((*it)[1]), (*it)[2]);
        return out;
    }

    static constexpr const char* Name = "sendnode";
    int ports[Master::MAX_DAEMON_COUNT] = {};
    LogCapture log{D_ALWAYS | D_DAEMON | D_FULLDEBUG};
    Peer peers[Master::MAX_DAEMON_COUNT];
    Master master{1};

private:
    static CentralRoles& roles() {
        static CentralRoles r;
        return r;
    }
    bool taken(int p) const {
        for (int q : ports)
            if (q == p) return true;
        return false;
    }
    std::string address_, dir_;
};
