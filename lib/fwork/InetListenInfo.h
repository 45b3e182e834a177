#pragma once
// A TCP listener on a port (0: the system picks one; port() tells which once
// it is open). It binds this node's own address when the node has one
// (HostResolver::setLocalName), else every address.
#include <sys/socket.h>

#include "fwork/ListenInfo.h"
#include "fwork/SocketFamily.h"

class InetListenInfo : public ListenInfo {
public:
    InetListenInfo(int port, const char* service, SocketFamily family = AfInet,
                   SecurityMethod method = SEC_NOT_SET);
    ~InetListenInfo() override;

    int open() override;
    int port() const { return port_; }
    const string& service() const { return service_; }

private:
    int port_;
    string service_;
    SocketFamily family_;
    sockaddr_storage* bound_ = nullptr;  // the address bound, from malloc
};
