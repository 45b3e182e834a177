#pragma once
// Host names and addresses. The project's hosts file (named by the
// environment variable QV_HOSTS_FILE, in the format of /etc/hosts) gives
// simulated nodes on 127.0.0.N names of their own without touching the
// system's files. When it is named, names and addresses come from it alone
// and the system resolver is never asked (nor when QV_NO_RESOLVER is set):
// a name not in the file does not resolve and an address not in it keeps its
// numeric form, so no look-up leaves the machine.
#include <sys/socket.h>

#include "util/String.h"

class HostResolver {
public:
    // Set (to anything) in a process that must not ask the system resolver.
    static constexpr const char* NoResolverVariable = "QV_NO_RESOLVER";

    // The peer's host name: the hosts file's first name for the address, else
    // the system's name, else the address itself in numeric form.
    static string nameOf(const sockaddr* addr, socklen_t len);
    // An address of the named host (a numeric address stands for itself) in
    // the family (AF_INET, AF_INET6 or AF_UNSPEC), port 0. 0, or -1 when the
    // name does not resolve.
    static int addressOf(const char* name, int family, sockaddr_storage& addr, socklen_t& len);
    // The numeric text of an address.
    static string numeric(const sockaddr* addr, socklen_t len);

    // This node's name: the one set, else the system's host name.
    static string localName();
    // Makes name this node's name (null or empty: back to the system's).
    // Listeners then bind the node's address and outbound sockets leave from
    // it, so nodes that share a machine are told apart.
    static void setLocalName(const char* name);
    // The node's address when a name was set and resolves; 0, or -1.
    static int localAddress(int family, sockaddr_storage& addr, socklen_t& len);

    // How often the hosts file was read so far. The file is kept as an index
    // and read again only when it changed (path, size, time or inode), or
    // while it was modified within a second of the last read.
    static long hostsFileReads();
};
