#include "schedd/RemoteMailer.h"

#include <string>

#include "schedd/RkDaemon.h"

RemoteMailer::~RemoteMailer() = default;

int RemoteMailer::send() {
    // One user: the blank that ends each recipient is not part of the name.
    std::string who = recipients().c_str();
    while (!who.empty() && who.back() == ' ') who.pop_back();
    string user(who.c_str()), host = this->host(), subj = subject(), text(body().c_str());
    daemon.sendRemoteMail(user, host, subj, text, &targetCluster);
    sent = 1;
    return 1;
}
