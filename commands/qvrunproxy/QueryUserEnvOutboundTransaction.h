#pragma once
// Transaction 242 to a running step's starter, on the Unix-domain stream
// socket "<comm>/.<step id>_child_sun": the header record (command 242),
// which the transaction ends; then one record from the starter with the
// step's user name (XDR string) and its environment as a string array: the
// number of entries (XDR int) and then each entry "NAME=value" (XDR string).
// The starter's side writes the same form. The count and each entry are
// bounded by the stream's decoding limits.
//
// The starter must run as root: a peer of any other uid (SO_PEERCRED) fails
// the attempt as a starter that does not answer. A failed attempt is tried
// again while retryCount does not exceed retryMax (four attempts).
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class QueryUserEnvOutboundTransaction : public OutboundTransAction {
public:
    QueryUserEnvOutboundTransaction(char*** envp, string* uname, int retry_max = 3);
    void do_command() override;
    int reInit(int attempt) override;

    int retryCount = 0;
    int retryMax;

private:
    char*** envp;
    string* uname;
};
