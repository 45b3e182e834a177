#pragma once
// A fixture tree for the system prefix: files written under a temporary
// root that SysRoot points at for the test's lifetime.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/SysRoot.h"

class SysFixture {
public:
    SysFixture() {
        char tmpl[] = "/tmp/qv-sysroot-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "";
        for (const char* sub : {"proc", "dev", "var/run", "tmp", "sys/devices/system/cpu"})
            std::filesystem::create_directories(root + "/" + sub);
        SysRoot::set(root.c_str());
    }
    ~SysFixture() {
        SysRoot::set(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    SysFixture(const SysFixture&) = delete;
    SysFixture& operator=(const SysFixture&) = delete;

    void write(const std::string& rel, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
        std::ofstream(root + "/" + rel, std::ios::trunc) << text;
    }
    void remove(const std::string& rel) const { std::filesystem::remove(root + "/" + rel); }
    std::string path(const std::string& rel) const { return root + "/" + rel; }

    static std::string meminfo(long long total, long long free, long long swap_total = 0, long long swap_free = 0,
                               long long hp_size = 2048, long long hp_total = 0, long long hp_free = 0) {
        return "MemTotal:       " + std::to_string(total) + " kB\nMemFree:        " + std::to_string(free) +
               " kB\nBuffers: 1 kB\nSwapTotal:      " + std::to_string(swap_total) + " kB\nSwapFree:       " +
               std::to_string(swap_free) + " kB\nHugePages_Total: " + std::to_string(hp_total) +
               "\nHugePages_Free: " + std::to_string(hp_free) + "\nHugepagesize:   " + std::to_string(hp_size) +
               " kB\n";
    }

    std::string root;
};
