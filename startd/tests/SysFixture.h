#pragma once
// A fixture tree for the system prefix: files written under a temporary
// root that SysRoot points at for the test's lifetime.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

    // The node layout under sys/devices/system: a NUMA node's directory
    // with its meminfo, and a CPU with its core id (negative: no
    // topology/core_id), its online switch (null: none) and its link in
    // its node's directory (node < 0: none), as the kernel links them.
    void numaNode(int m, long long mem_kb) const {
        write("sys/devices/system/node/node" + std::to_string(m) + "/meminfo",
              "Node " + std::to_string(m) + " MemTotal:       " + std::to_string(mem_kb) + " kB\nNode " +
                  std::to_string(m) + " MemFree:        1 kB\n");
    }
    void cpu(int n, int core, int node, const char* online = "1") const {
        const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(n);
        std::filesystem::create_directories(root + "/" + dir);
        if (core >= 0) write(dir + "/topology/core_id", std::to_string(core) + "\n");
        else std::filesystem::remove(root + "/" + dir + "/topology/core_id");
        if (online != nullptr) write(dir + "/online", std::string(online) + "\n");
        else std::filesystem::remove(root + "/" + dir + "/online");
        if (node >= 0) {
            const std::string link = root + "/sys/devices/system/node/node" + std::to_string(node) + "/cpu" +
                                     std::to_string(n);
            std::filesystem::create_directories(std::filesystem::path(link).parent_path());
            std::error_code ec;
            std::filesystem::remove(link, ec);
            std::filesystem::create_directory_symlink("../../cpu/cpu" + std::to_string(n), link);
        }
    }
    // The MCM an interface's device sits on, as the device tree tells it
    // (its devspec and the associativity vector, MCM id in word 3).
    void deviceMcm(const std::string& interface, int mcm) const {
        const std::string spec = "pci@" + interface;
        write("sys/class/net/" + interface + "/device/devspec", "/" + spec + "\n");
        std::filesystem::create_directories(root + "/proc/device-tree/" + spec);
        const int32_t words[4] = {3, 0, 0, mcm};
        std::ofstream f(root + "/proc/device-tree/" + spec + "/tarsel,associativity", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(words), sizeof words);
    }
    // What a CPU's online switch holds now ("" without one).
    std::string online(int n) const {
        std::ifstream f(root + "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/online");
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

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
