/*
 * Finds a mounted cgroup v1 freezer and proves it usable by making and removing a probe group, all
 * in the constructor. Afterwards exactly one of mount and why is non-empty, so a test can skip
 * with why as its reason.
 */
#pragma once
// The machine's cgroup v1 freezer, when tests may use it: its mount point,
// or why not (a reason for the skip).
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

struct RealFreezer {
    std::string mount;
    std::string why;
    RealFreezer() {
        if (geteuid() != 0) {
            why = "freezer groups are written as root";
            return;
        }
        if (FILE* f = setmntent("/proc/mounts", "r")) {
            while (mntent* m = getmntent(f))
                if (hasmntopt(m, "freezer") != nullptr) mount = m->mnt_dir;
            endmntent(f);
        }
        if (mount.empty()) {
            why = "no cgroup v1 freezer is mounted (a cgroup v2 only machine has none)";
            return;
        }
        const std::string probe = mount + "/qv-probe-" + std::to_string(getpid());
        if (mkdir(probe.c_str(), 0755) != 0) {
            why = "the freezer at " + mount + " is not writable here (errno " + std::to_string(errno) + ")";
            mount.clear();
            return;
        }
        // The kernel fills a new freezer group with its control files, so a plain directory fails
        // here. The check has to come before rmdir takes the group away.
        const bool files = std::filesystem::exists(probe + "/freezer.state");
        rmdir(probe.c_str());
        if (!files) {
            why = "the freezer at " + mount + " has no freezer.state";
            mount.clear();
        }
    }
};
