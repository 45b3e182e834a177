#pragma once
// A TCP listener between clusters: TLS from the first byte, the peer judged
// by its cluster key (SslContext), and only the commands given served; any
// other command is refused before it is dispatched, since a peer of another
// cluster is not a daemon of this one.
#include <memory>
#include <set>
#include <string>

#include "fwork/InetListenInfo.h"

class ConnectionStream;
class Machine;
class SslContext;
struct TransactionHeader;

class SslListenInfo : public InetListenInfo {
public:
    SslListenInfo(int port, const char* service, std::shared_ptr<const SslContext> ctx, std::set<int> commands);

    FileDesc* connectionDesc(int fd) override;
    bool servesCommand(int command) const override;
    const std::set<int>& commands() const { return commands_; }

    // The check of a header received on stream, in place of the security
    // layer's: on a TLS connection only SEC_SSL, from a peer whose key
    // matched; SEC_SSL on a plain connection never. 1 to go on, 0 refused
    // (why set).
    static int admit(ConnectionStream& stream, const TransactionHeader& header, std::string& why);

private:
    std::shared_ptr<const SslContext> ctx_;
    std::set<int> commands_;
};
