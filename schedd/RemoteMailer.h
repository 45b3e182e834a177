#pragma once
// Mail for the owner of a step that came from another cluster: handed to
// the daemon's remote mail, which sends it to that cluster.
#include "fwork/ClusterMailer.h"

class RkDaemon;

class RemoteMailer : public ClusterMailer {
public:
    explicit RemoteMailer(RkDaemon& d) : daemon(d) {}
    ~RemoteMailer() override;
    int send() override;

private:
    RkDaemon& daemon;
};
