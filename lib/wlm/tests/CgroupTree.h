#pragma once
// Control-group layouts on a fixture tree under a system prefix: the mounts
// file, the hierarchies' roots and the files the kernel would show.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class CgroupTree {
public:
    explicit CgroupTree(std::string prefix) : root(std::move(prefix)) {}

    // Separate hierarchies: cpu and cpuacct together, memory, freezer and,
    // when asked, hugetlb.
    void v1(bool hugetlb = true) {
        std::string m = "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,nodev,noexec,relatime,cpu,cpuacct 0 0\n"
                        "cgroup /sys/fs/cgroup/memory cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n"
                        "cgroup /sys/fs/cgroup/freezer cgroup rw,nosuid,nodev,noexec,relatime,freezer 0 0\n";
        if (hugetlb) m += "cgroup /sys/fs/cgroup/hugetlb cgroup rw,nosuid,nodev,noexec,relatime,hugetlb 0 0\n";
        mounts(m);
        for (const char* d : {"cpu,cpuacct", "memory", "freezer"}) dir(std::string("sys/fs/cgroup/") + d);
        if (hugetlb) dir("sys/fs/cgroup/hugetlb");
    }
    // The unified hierarchy with these controllers in its root.
    void v2(const std::string& controllers = "cpuset cpu io memory hugetlb pids") {
        mounts("cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n");
        write("sys/fs/cgroup/cgroup.controllers", controllers + "\n");
    }
    void mounts(const std::string& text) const {
        write("proc/mounts", "proc /proc proc rw,nosuid 0 0\nsysfs /sys sysfs rw 0 0\n" + text);
    }
    // The hierarchy paths of the v1 layout, relative to the prefix.
    static std::string cpu() { return "sys/fs/cgroup/cpu,cpuacct"; }
    static std::string memory() { return "sys/fs/cgroup/memory"; }
    static std::string hugetlb() { return "sys/fs/cgroup/hugetlb"; }
    static std::string unified() { return "sys/fs/cgroup"; }

    void dir(const std::string& rel) const { std::filesystem::create_directories(root + "/" + rel); }
    void write(const std::string& rel, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
        std::ofstream(root + "/" + rel, std::ios::trunc) << text;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(root + "/" + rel);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(root + "/" + rel); }

    std::string root;
};
