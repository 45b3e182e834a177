#pragma once
// The startd's execute directory: a status file "job_status.<step>" and a
// usage file "job_usage.<step>" per running step, a directory per step, and
// "terminated" with the files of ended steps. At start-up everything that
// belongs to no step goes; the files of ended steps are looked at again
// every hour.
//
// Files are moved and removed as the daemon, never through a link. A step's
// directory and a stray file are removed as their owner (taken with lstat)
// in a child (RunAsUser), so the daemon's threads never change their ids; a
// link in the execute directory is removed itself, whatever it points to.
//
// The rebuilding of steps belongs to the starter table and the step; the
// daemon installs those calls as hooks.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>

#include "util/String.h"

class Printer;

class StartdExecuteDir {
public:
    static constexpr unsigned UnknownOwner = 0xFFFFFFFFu;

    StartdExecuteDir();

    // Set before use: the execute directory, and terminated_dir follows it.
    void setExecuteDir(const string& dir);
    const string& executeDir() const { return execute_dir; }

    // The start-up scan: exits the process with 1 when the execute directory
    // cannot be opened or "terminated" cannot be made.
    void cleanup_execute_dir();
    // Rebuilds the terminated steps whose status file is at least minutes
    // old and removes stray files there.
    void check_terminated_dir(int minutes) { check_terminated_dir(minutes, nullptr); }
    // Removes the step's status and usage files from the terminated
    // directory; a missing file is fine.
    void delete_status_files(const string& step_id);
    // Removes a directory and its contents as uid (UnknownOwner: its owner).
    void cleanup_dir(const char* dir, unsigned uid);
    // Removes a file as uid (UnknownOwner: its owner); "core" is kept.
    void cleanup_file(const char* file, unsigned uid);
    // Merges the starter's log pieces into the starter log.
    void clean_starter_log(int pid);
    void clean_starter_pid(const string& file);

    string execute_dir;
    string terminated_dir;
    // The cluster's starter log path, and its printer (not owned).
    string starter_log;
    Printer* starterPrinter = nullptr;
    // Cleared whenever a step is rebuilt from a status file.
    std::atomic<bool>* verification_needed = nullptr;

    // The starter table's rebuild of a running step from its status file.
    std::function<void(const char* file_name)> reconstruct_step;
    // The rebuild of a terminated step: 1 when rebuilt, 0 when not.
    std::function<int(const char* path, int hic, const char* schedd_host)> reconstruct_terminated_step;
    // How the scan ends the process; how the log merge waits between looks.
    std::function<void(int code)> exit_process;
    std::function<void(int ms)> sleep_ms;
    // When the terminated check runs (seconds since the epoch).
    std::function<time_t()> now;

private:
    // Runs the removal as the owner: 0, or -1 (logged).
    int removeAsOwner(const char* path, unsigned uid, bool directory);
    bool statusFileFor(const string& dir, const char* suffix) const;

private:
    // skip: status file names the start-up scan has already handed to the
    // starter table; those steps move their own files here while it runs.
    void check_terminated_dir(int minutes, const std::set<std::string>* skip);
};
