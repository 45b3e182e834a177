#pragma once
// What the heartbeat tests share: the region fixture with a cluster secret,
// the administrators' mail going to a mail drop of the test, and machines
// whose adapters sit on two loopback subnets (127.0.1.0/24, 127.0.2.0/24).
#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/QvAdapter.h"
#include "config/QvAdapterHeartbeat.h"
#include "regmgr/RegMgrAdapter.h"
#include "regmgr/tests/RegMgrKit.h"
#include "security/ClusterSecret.h"
#include "security/DatagramAuth.h"
#include "thread/LockTrace.h"
#include "thread/tests/LogCapture.h"

namespace regmgrkit {

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls cond until it holds or 20 s passed (the effect of the test's own
// action, never a fixed wait).
template <class F>
bool eventually(F cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class HeartbeatFixture : public RegionFixture {
protected:
    std::string extraConfig() override { return "QUARV_ADMIN = root alice\n"; }

    void SetUp() override {
        RegionFixture::SetUp();
        // The machine records outlive a test.
        for (const char* n : {"rgm", "rgs1", "rgs2", "rgs3"}) {
            rec(n)->setMachineHeartbeatStatusValue(HB_UNKNOWN);
            rec(n)->adapterList().clearList();
        }
        static const unsigned char key[32] = {7, 1, 7, 2, 7, 3, 7, 4, 7, 5, 7, 6, 7, 7, 7, 8,
                                              7, 9, 8, 1, 8, 2, 8, 3, 8, 4, 8, 5, 8, 6, 8, 7};
        ClusterSecret::install(std::make_shared<ClusterSecret>(key, sizeof key));
        mail_dir_ = files_.path("mail");
        std::filesystem::create_directories(mail_dir_);
        setenv("QV_MAILDROP_DIR", mail_dir_.c_str(), 1);
        setenv("QV_MAIL_PROGRAM", QV_MAILDROP_PROGRAM, 1);
        RegMgrDaemon::Settings s = d_->settings();
        s.adapter_heartbeat_interval = 30;
        s.adapter_heartbeat_retries = 3;
        s.adapter_heartbeat_port = 0;
        d_->setSettings(s);
    }
    void TearDown() override {
        RegionFixture::TearDown();
        ClusterSecret::install(nullptr);
        unsetenv("QV_MAILDROP_DIR");
        unsetenv("QV_MAIL_PROGRAM");
    }

    void settings(int interval, int retries) {
        RegMgrDaemon::Settings s = d_->settings();
        s.adapter_heartbeat_interval = interval;
        s.adapter_heartbeat_retries = retries;
        d_->setSettings(s);
    }

    static QvAdapter* adapter(const char* name, const char* address, const char* mask = "255.255.255.0") {
        auto* a = new QvAdapter(name);
        a->setInterfaceName(name);
        a->setInterfaceAddress(address);
        a->setInterfaceNetmask(mask);
        return a;
    }
    // An aggregate standing for the adapters.
    static QvAdapter* aggregate(const char* name, std::vector<QvAdapter*> managed) {
        auto* g = new QvAggregateAdapter(name);
        for (QvAdapter* a : managed) g->managedAdapters().add(a);
        return g;
    }
    // The machine's adapter list becomes list; its usable interfaces are
    // watched, each created at the fake time.
    void watch(const char* machine, std::vector<QvAdapter*> list) {
        RegMgrMachine* m = rec(machine);
        m->adapterList().clearList();
        for (QvAdapter* a : list) m->addAdapter(a);
        RegMgrAdapter::removeAllAdaptersOfMachine(m);
        for (QvAdapter* a : heartbeatInterfaces(m)) {
            if (!usableInterface(a, AfInet)) continue;
            auto* e = new RegMgrAdapter(*a, fake_now);
            if (!e->addAdapterToStatusPath()) delete e;
        }
    }
    // A machine adapter (a managed one of an aggregate included) by its
    // interface name.
    static QvAdapter* machineAdapter(const char* machine, const char* iface) {
        for (QvAdapter* a : heartbeatInterfaces(rec(machine)))
            if (a->interfaceName() == iface) return a;
        return nullptr;
    }

    RegMgrAdapter* entry(const char* address) {
        auto it = d_->adapterStatusPath.find(address);
        return it == d_->adapterStatusPath.end() ? nullptr : it->second;
    }
    HeartbeatStatus_t status(const char* address) {
        RegMgrAdapter* e = entry(address);
        return e != nullptr ? e->adapterHeartbeatStatusValue() : static_cast<HeartbeatStatus_t>(-1);
    }
    // The subnet's counts as "unknown up down total", or "none".
    std::string counts(const char* subnet) {
        auto it = d_->_mapSubnets.find(subnet);
        if (it == d_->_mapSubnets.end()) return "none";
        const RegMgrDaemon::SubnetTracker* t = it->second;
        std::ostringstream o;
        o << t->_unknownInterfaces << " " << t->_upInterfaces << " " << t->_downInterfaces << " "
          << t->_totalInterfaces;
        return o.str();
    }
    int subnetUp(const char* subnet) {
        auto it = d_->_mapSubnets.find(subnet);
        return it == d_->_mapSubnets.end() ? -1 : it->second->_subnetUP;
    }

    // A heartbeat from the address at the fake time.
    const char* beat(const char* address, string& name) {
        return RegMgrAdapter::setAdapterHeartbeatReceived(address, fake_now, name);
    }
    void beat(const char* address) {
        string name;
        beat(address, name);
    }

    std::vector<std::string> mails() {
        std::vector<std::string> out;
        for (const auto& f : std::filesystem::directory_iterator(mail_dir_)) {
            std::ifstream in(f.path());
            std::stringstream ss;
            ss << in.rdbuf();
            out.push_back(ss.str());
        }
        return out;
    }

    std::string mail_dir_;
};

}  // namespace regmgrkit
