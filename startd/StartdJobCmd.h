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
    void rmStartdFiles();
    void verifyJob(int& status);
    // 55 waits while a status update already goes up the tree.
    bool verifyIgnored();
    // The DISPATCH_TIME of the ended step's file: 1 when read.
    static int fileDispatchTime(const string& file, time_t& t);

    StartdStep* step = nullptr;
};
