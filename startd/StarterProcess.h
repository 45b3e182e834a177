#pragma once
// The startd's handle on one starter process: its three command lines (the
// step form, the prestarted form without a step, the recovery form), the
// count for the orderly shutdown and one reaper thread per starter that
// hands the starter's end to the starter table.
//
// Lifetime: the object is freed when both its reaper thread and whoever
// holds it otherwise (the creator, the prestarter pool, or the thread that
// took it from the pool) have let it go (release). A starter that ended
// before it was given a step refuses the step (assignJobStep answers -1).
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "thread/Event.h"
#include "thread/Process.h"
#include "util/String.h"

class StartdStep;
class StarterTable;

class StarterProcess : public Process {
public:
    // The table the starter is counted in and reaped by; null: the startd's.
    explicit StarterProcess(StarterTable* table = nullptr);
    StarterProcess(const StarterProcess&) = delete;
    StarterProcess& operator=(const StarterProcess&) = delete;

    // Each answers the starter's pid, or -1 when the spawn failed.
    int exec_starter(const string& stepId);
    int exec_starter();
    int exec_recover_starter(const string& stepId);
    // Gives a prestarted starter its step and counts it for the shutdown:
    // the pid, or -1 when the starter has already ended.
    int assignJobStep(StartdStep* s);

    // Child side: gains root ids; the environment was built before the fork.
    void initialize() override;
    int execIt() override;

    // Starts the reaper thread (the startd ends with 1 when it cannot).
    void starterWait();
    static void reaper(void* self);
    // Unlinks the starter's socket file when it exists.
    void deleteStarterUnixPath();
    // "<comm>/.<pid>_startd_sun".
    string starterUnixPath() const;

    // Lets one holder go; the last one frees the object.
    void release();
    bool ended() const { return ended_.load(); }

    Event event;
    string step_id;
    int enable_checkpointing = 0;
    StartdStep* step = nullptr;
    int real_StarterPid = 0;  // kept, though nothing reads it

    // What the command lines are made of (the startd's by default).
    static string (*starterProgram)();
    static string (*commDirectory)();
    static string (*clusterStarterDir)();
    static string (*freezerDir)();
    // What follows the table's reaping: the terminated list and the log merge.
    static void (*afterReap)(int pid);
    // While the startd object is being destroyed, reapers that wake skip the
    // table and the startd (both going away) and only release their process;
    // closeReaping waits for the reapers already at work. Reaping opens again
    // only for starters made afterwards: one that outlives its startd never
    // reaches a later table.
    static void closeReaping();
    static void openReaping();
    // How the process ends when a reaper thread cannot be started.
    static void (*exitProcess)(int code);

private:
    enum Form { STEP_FORM, PRESTARTED_FORM, RECOVERY_FORM };
    ~StarterProcess() override;
    int spawnForm(Form form, const string& stepId);
    StarterTable& table();

    StarterTable* table_;
    unsigned generation_;  // the reap gate's generation when made
    std::atomic<int> holders_{1};
    std::atomic<bool> ended_{false};
    std::mutex assign_lock_;
    std::vector<std::string> env_;
    std::vector<char*> envp_;
};
