#pragma once
// The reservation history file: the history text of every finished
// occurrence of a reservation, as plain bytes one after another.
#include "schedd/HistoryFile.h"

class RkDaemon;

class ReservationHistoryFile : public HistoryFile {
public:
    ReservationHistoryFile(const string& path, RkDaemon& daemon, mode_t mode = 0660);
    ~ReservationHistoryFile() override;

    // Appends the reservation's pending occurrences; nonzero when all were
    // written. A failure turns the reservation history off and mails the
    // administrators.
    int append(Context* reservation) override;
    int acctEnabled() override;

private:
    RkDaemon& daemon;
};
