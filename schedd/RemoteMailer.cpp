#include "schedd/RemoteMailer.h"

#include "schedd/RkDaemon.h"

RemoteMailer::~RemoteMailer() = default;

int RemoteMailer::send() {
    string user = recipients(), host = this->host(), subj = subject(), text(body().c_str());
    daemon.sendRemoteMail(user, host, subj, text, &targetCluster);
    sent = 1;
    return 1;
}
