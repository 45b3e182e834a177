#pragma once
// The job history file: one XDR record per ended step, each the step's job
// routed on the history route with only that step in it.
#include "schedd/HistoryFile.h"

class QvStream;
class RkDaemon;
class Step;

class JobHistoryFile : public HistoryFile {
public:
    JobHistoryFile(const string& path, RkDaemon& daemon, mode_t mode = 0660);
    ~JobHistoryFile() override;

    void open() override;
    void close() override;
    // Appends the step's job trimmed to the step; nonzero when written. A
    // failure turns the job history off and mails the administrators.
    int append(Context* step) override;
    int acctEnabled() override;
    void display_step_usage(Step* step);

private:
    RkDaemon& daemon;
    QvStream* historyStream = nullptr;
};
