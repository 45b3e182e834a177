#pragma once
// The startd's hierarchical job command: the order for one step that the
// schedd sends down the tree of the step's startds, carried out on this node.
// The status word: 3 for every command, 8 when this node has no record of
// the step, 16 when its status file shows it ended, 17 for both.
#include "job/HierJobCmd.h"

class StartdStep;

class StartdJobCmd : public HierJobCmd {
public:
    enum { HIC_OK = 2, HIC_STEP_NOT_FOUND = 8, HIC_STEP_TERMINATED = 16 };

    static HierJobCmd* allocStartdJobCmd() { return new StartdJobCmd(); }

    void deliver(Semaphore* sem, int& status, HierarchicalCommunique& hc) override;

    // The status file of an ended step in the terminated directory.
    static string terminatedStatusFile(const string& step_id);
    // Where the terminated directory is (the startd's by default).
    static string (*terminatedDir)();
    static time_t (*now)();

private:
    // The step's status cycle as the command meets it: true when the
    // command is ignored, else the cycle is closed expecting the command's
    // state (the commands without one leave the cycle open).
    bool cycleIgnores();

    void killJob(int& status, int* sig);
    void vacateJob(int& status, int* sig);
    void completeJob(int& status);
    void verifyJob(int& status);
    void removeStep();
    void rmStartdFiles(int& status);
    void preemptStep();
    void barrier();
    void preemptOrResume();
    void checkpoint();
    void signalJob(int& status, int* sig);
    void migrateReady();
    void migrateStarting();
    void migrateComplete();
    void updateWLM(int& status);
    // The DISPATCH_TIME of the ended step's file: 1 when read.
    static int fileDispatchTime(const string& file, time_t& t);

    StartdStep* step = nullptr;
};
