#pragma once
// The job class the schedd installs: every job it receives or reads is one.
#include <string>
#include <vector>

#include "schedd/RkJobStructure.h"

class RkJob : public RkJobStructure {
public:
    RkJob() = default;
    ~RkJob() override = default;

    static Context* createRkJob() { return new RkJob(); }
    static void installCreator();

    // The steps that run together: those whose variables ask for it.
    Step* getFirstCoscheduleStep(JobStep::cursor_t& c) override;
    Step* getNextCoscheduleStep(JobStep::cursor_t& c) override;
    // 1 when any step wants notification mail beyond errors; else 0.
    int jobNotification();

    // The job's cluster_output_file statements.
    std::vector<std::string>& clusterOutputFileList() { return cluster_output_files; }
    // Copies the cluster output files through the user proxy: nonzero on
    // failure, with the reason in message.
    virtual int copyLocalClusterOutputFiles(string& message);

private:
    std::vector<std::string> cluster_output_files;
};
