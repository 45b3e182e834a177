#pragma once
// A socket a process listens on, and the state of the thread that accepts
// its connections.
#include <atomic>

#include "sdo/stream/SecurityMethod.h"
#include "util/String.h"

class FileDesc;
class QvSocket;

class ListenInfo {
public:
    enum ListenState { NOT_LISTENING = 0, LISTENING = 1, STOPPED = 2 };

    ListenInfo(const char* id, SecurityMethod method);
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;

    // Closes the listening socket when there is one.
    virtual void close();
    // A connection to this listener from inside the process; none here.
    virtual QvSocket* localConnect();
    virtual const string& identity();
    // Opens the listening socket: 0, or -1 with errno set.
    virtual int open() = 0;
    // True for a Unix-domain listener (its peers are local).
    virtual bool isLocal() const { return false; }
    // True for a datagram socket: each datagram is one transaction, served
    // on the listening thread; there is nothing to accept.
    virtual bool isDatagram() const { return false; }
    // The descriptor an accepted connection is served through (it takes fd
    // over); null leaves fd to the caller, which closes it unserved.
    virtual FileDesc* connectionDesc(int fd);
    // Whether a command may be served on this listener's connections.
    virtual bool servesCommand(int) const { return true; }

    QvSocket* socket() const { return socket_; }
    SecurityMethod security_method;

    // The listening thread's bookkeeping (kept by the process).
    ListenState state = NOT_LISTENING;
    int thread_id = -1;
    int wake_fds[2] = {-1, -1};  // written to stop the listening thread

    // A thread that receives on the socket itself: 1 while it is not inside
    // a receive, 0 while it waits in one; a wake-up sets 2 and writes the
    // wake pipe, which ends a receive that polls it.
    std::atomic<int> thread_state{1};
    void wakeUpListenThread();
    // Closes and destroys the socket (a new open makes another).
    void discardSocket();

protected:
    QvSocket* socket_ = nullptr;
    string _id;
};
