#pragma once
// A UDP socket that takes datagram transactions on a port (0: the system
// picks one; port() tells which once it is open). It binds this node's own
// address when the node has one (HostResolver::setLocalName), else every
// address.
#include "fwork/ListenInfo.h"
#include "fwork/SocketFamily.h"

class InetDgramListenInfo : public ListenInfo {
public:
    InetDgramListenInfo(int port, const char* service, SocketFamily family = AfInet,
                        SecurityMethod method = SEC_NOT_SET);
    ~InetDgramListenInfo() override;

    int open() override;
    bool isDatagram() const override { return true; }
    int port() const { return port_; }
    const string& service() const { return service_; }

private:
    int port_;
    string service_;
    SocketFamily family_;
};
