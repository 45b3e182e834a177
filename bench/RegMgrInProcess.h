#pragma once
// The region manager's daemon object in the benchmark's own process, over a
// configuration in a temporary directory of its own (removed at the end):
// the hosts file, the administration file and the configuration the caller
// gives, the daemon log a file there with the default mask.
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "fwork/HostResolver.h"
#include "regmgr/RegMgrDaemon.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"

namespace regbench {

struct RegMgrInProcess {
    RegMgrInProcess() = default;
    RegMgrInProcess(const RegMgrInProcess&) = delete;
    RegMgrInProcess& operator=(const RegMgrInProcess&) = delete;
    ~RegMgrInProcess() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }

    // tmpl is mkdtemp's template; localName the machine this process is;
    // config the lines after ADMIN_FILE. The daemon reads its time from
    // clock. False when the configuration could not be read.
    bool start(char* tmpl, const char* localName, const std::string& hosts, const std::string& admin,
               const std::string& config, time_t (*clock)()) {
        const char* d = mkdtemp(tmpl);
        root = d ? d : "/tmp";
        std::ofstream(root + "/hosts") << hosts;
        std::ofstream(root + "/Quarv_admin") << admin;
        std::ofstream(root + "/Quarv_config") << "ADMIN_FILE = " << root << "/Quarv_admin\n" << config;
        std::ofstream(root + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/Quarv_config\n";
        setenv("QV_MASTER_CFG", (root + "/Quarv.cfg").c_str(), 1);
        setenv("QV_HOSTS_FILE", (root + "/hosts").c_str(), 1);
        HostResolver::setLocalName(localName);
        Printer::setDefPrinter(new Printer(new PrinterToFile((root + "/RegionMgrLog").c_str(), "w"), D_ALWAYS));
        RegMgrDaemon::clock = clock;
        daemon = new RegMgrDaemon;
        daemon->registerCommands();
        QvConfigReader::install();
        RegMgrDaemon::addKeywords();
        QvConfig cfg;
        if (QvConfigReader::read(cfg) != 1) return false;
        daemon->applyRegions();
        return true;
    }

    std::string root;
    RegMgrDaemon* daemon = nullptr;
};

}  // namespace regbench
