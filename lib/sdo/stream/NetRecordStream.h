#pragma once
// A record stream over one sink: a connection (socket, pipe or file, through
// a FileDesc), a datagram socket (one record per datagram) or a memory buffer
// (a datum). It carries what object routing reads while it writes or reads:
// the route word, the list settings, the peer's protocol version.
#include <sys/socket.h>

#include <vector>

#include "sdo/stream/Datum.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/NetStream.h"
#include "sdo/stream/RouteFlag.h"
#include "sdo/stream/SecurityMethod.h"

class Credential;

class NetRecordStream : public NetStream {
public:
    // How a received object list merges into the receiver's list.
    enum refresh_values { CLEAR_LIST = 0, UPDATE_OR_APPEND = 1, UPDATE_ONLY = 2 };

    // The framework's stream time-out in seconds.
    static int timeout_interval;
    static constexpr int CurrentVersion = 238;
    static constexpr unsigned MinBlockSize = 4096;
    static constexpr unsigned SocketBlockSize = 64 * 1024;
    static constexpr unsigned MemoryBlockSize = 16 * 1024;
    static constexpr unsigned MaxDatagram = 64 * 1024;

    // Record stream on a file or pipe (null: no connection), its buffers
    // sized by QV_XDR_SEND_BLOCKSIZE and QV_XDR_RECV_BLOCKSIZE; time-out in
    // seconds. The stream owns conn.
    NetRecordStream(FileDesc* conn, int timeout);
    // The same with buffer sizes of its own (sockets use SocketBlockSize).
    NetRecordStream(FileDesc* conn, int timeout, unsigned sendsize, unsigned recvsize);
    // Datagram stream: each record is sent as one datagram to the peer
    // address (may be null for a receiver), and each record read is one
    // datagram, whose sender becomes the peer address.
    NetRecordStream(FileDesc* conn, const sockaddr* peer, socklen_t peerlen, int timeout);
    // Memory stream over buffer (not owned): encoding appends to its bytes
    // (growing them with realloc), decoding reads them from the start.
    NetRecordStream(datum* buffer, xdr_op op);
    ~NetRecordStream() override;

    int get_fd() const override;

    // The connection's operations with the stream's time-outs; -1 without a
    // connection. write and send move the whole buffer or fail.
    virtual int read(void* buf, unsigned len);
    virtual int recvfrom(void* buf, unsigned len);
    virtual int write(void* buf, unsigned len);
    virtual int send(void* buf, unsigned len);
    virtual int sendto(void* buf, unsigned len);

    // Ends the record and hands it all to the buffer, so its length is final.
    int xdrbuf_flush() { return endofrecord(TRUE); }

    RouteFlag_t routeFlag() const { return route_flag_; }
    void routeFlag(RouteFlag_t f) { route_flag_ = f; }
    int refreshRoute() const { return refresh_; }
    void refreshRoute(int mode) { refresh_ = mode; }
    // What a sender puts on the wire for a list's locate and owner flags:
    // 0 sends 0, 2 sends the list's own flag, any other value sends 1.
    int routeListLocate() const { return list_locate_; }
    void routeListLocate(int v) { list_locate_ = v; }
    int routeListOwner() const { return list_owner_; }
    void routeListOwner(int v) { list_owner_ = v; }
    int getCommonVersion() const { return common_version_; }
    void setCommonVersion(int v) { common_version_ = v; }
    SecurityMethod securityMethod() const { return security_; }
    void securityMethod(SecurityMethod m) { security_ = m; }
    // The security layer's credential of the peer; not owned.
    Credential* getCred() const { return cred_; }
    void setCred(Credential* c) { cred_ = c; }

    int isEnabled() const { return enabled_; }
    void disable() { enabled_ = 0; }
    // Drops the connection (closing it); the stream stays, without one.
    void close();
    FileDesc* connection() const { return conn_; }

    const sockaddr* peerAddress() const { return reinterpret_cast<const sockaddr*>(&peer_); }
    socklen_t peerAddressLength() const { return peer_len_; }
    void setPeerAddress(const sockaddr* addr, socklen_t len);

    // Time-outs of the waits for the peer, in milliseconds.
    int readTimeout() const { return read_timeout_ms_; }
    int writeTimeout() const { return write_timeout_ms_; }
    int connectTimeout() const { return connect_timeout_ms_; }
    // All three, in seconds; 0 or less gives timeout_interval.
    void setTimeout(int seconds);
    void setTimeoutMs(int ms);

    // Buffer sizes from the environment: absent, empty, or below 4096 gives 4096.
    static unsigned xdrRecvBlockSize();
    static unsigned xdrSendBlockSize();
    static unsigned blockSizeFrom(const char* value);

    // Record layer callbacks over the connection.
    static int FileRead(void* handle, void* buf, int len);
    static int FileWrite(void* handle, void* buf, int len);

    // A datagram is one record: nothing is passed over to reach another.
    int routeAfterEmptyRecords(int& v) override;

protected:
    bool_t skipInput() override;

private:
    enum Kind { Connection, Datagram, Memory };

    void build(unsigned sendsize, unsigned recvsize);
    static int DgramRead(void* handle, void* buf, int len);
    static int DgramWrite(void* handle, void* buf, int len);
    static int MemRead(void* handle, void* buf, int len);
    static int MemWrite(void* handle, void* buf, int len);

    Kind kind_;
    unsigned sendsize_ = 0;
    unsigned recvsize_ = 0;
    FileDesc* conn_ = nullptr;
    sockaddr_storage peer_{};
    socklen_t peer_len_ = 0;
    RouteFlag_t route_flag_ = 0;
    int refresh_ = UPDATE_OR_APPEND;
    int list_locate_ = 2;
    int list_owner_ = 2;
    int common_version_ = CurrentVersion;
    SecurityMethod security_ = SEC_NOT_SET;
    Credential* cred_ = nullptr;
    int enabled_ = 1;
    int read_timeout_ms_ = 0;
    int write_timeout_ms_ = 0;
    int connect_timeout_ms_ = 0;

    // memory sink
    datum* mem_ = nullptr;
    size_t mem_rpos_ = 0;

    // datagram sink
    std::vector<char> dg_in_;
    size_t dg_in_len_ = 0;
    size_t dg_in_pos_ = 0;
    bool dg_fetch_ = true;  // the next record may take a new datagram
    std::vector<char> dg_out_;
    bool dg_out_dropping_ = false;  // the record being collected is lost
};
