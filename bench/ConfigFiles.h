/*
 * The constructor builds the whole administration text in memory, then writes three files that
 * chain by path: the master file names the configuration file, which names the administration
 * file. A reader therefore needs only master_file, and only while the object lives.
 */
#pragma once
// The configuration files of the configuration benchmarks, in a temporary
// directory of their own: 10,000 machines in 100 machine groups, 50
// classes, 1,000 users and 10 regions (sizes from QV_BENCH_MACHINES,
// QV_BENCH_USERS), and the master file that names them. The directory goes
// with the object.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/BenchEnv.h"

struct ConfigFiles {
    ConfigFiles() {
        char tmpl[] = "/tmp/cfg-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        // If mkdtemp fails, the files go straight into /tmp; the destructor tests for this very
        // value.
        root = d ? d : "/tmp";
        const int machines = envCount("QV_BENCH_MACHINES", 10000);
        const int users = envCount("QV_BENCH_USERS", 1000);
        std::ostringstream admin;
        admin << "default: type = class\n  max_processors = 2\n";
        for (int g = 0; g < 100; ++g) admin << "frame" << g << ": type = machine_group\n";
        // Machine 257, for example, gets machine_group frame57, super_node 2 and feature
        // $(host)_f5; $(host) is written literally.
        for (int i = 0; i < machines; ++i)
            admin << "bnode" << i << ": type = machine\n  machine_group = frame" << i % 100 << "\n  super_node = "
                  << i / 100 << "\n  feature = $(host)_f" << i % 7 << "\n";
        for (int c = 0; c < 50; ++c) admin << "class" << c << ": type = class\n  max_processors = " << c + 1 << "\n";
        // The 50 matches the class loop above, so each default_class is defined: user 123 gets
        // class23.
        for (int u = 0; u < users; ++u) admin << "user" << u << ": type = user\n  default_class = class" << u % 50 << "\n";
        for (int r = 0; r < 10; ++r) admin << "region" << r << ": type = region\n  region_mgr_list = bnode" << r << "\n";
        admin << "qv_cluster: type = cluster\n";
        admin_file = root + "/Quarv_admin";
        config_file = root + "/Quarv_config";
        master_file = root + "/Quarv.cfg";
        // Each temporary stream closes at the end of its statement, so the files are flushed when
        // the constructor returns.
        std::ofstream(admin_file) << admin.str();
        std::ofstream(config_file) << "ADMIN_FILE = " << admin_file << "\nRELEASEDIR = /opt/quarv\n"
                                      "BIN = $(RELEASEDIR)/bin\nCOMM = /var/$(host)/comm\n";
        std::ofstream(master_file) << "QuarvUserid = root\nQuarvConfig = " << config_file << "\n";
    }
    ~ConfigFiles() {
        std::error_code ec;
        // Without this test the fallback would delete all of /tmp; the error_code overload reports
        // failure without throwing from the destructor.
        if (root != "/tmp") std::filesystem::remove_all(root, ec);
    }
    // A copy would remove the same directory a second time, while the other object still names it.
    ConfigFiles(const ConfigFiles&) = delete;
    ConfigFiles& operator=(const ConfigFiles&) = delete;

    std::string root, admin_file, config_file, master_file;
};
