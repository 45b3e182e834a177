#pragma once
// A Unix-domain datagram socket at a path that takes datagram transactions
// from the processes of this node.
#include "fwork/ListenInfo.h"

class UnixDgramListenInfo : public ListenInfo {
public:
    explicit UnixDgramListenInfo(const char* path, SecurityMethod method = SEC_NOT_SET);
    ~UnixDgramListenInfo() override;

    int open() override;
    bool isLocal() const override { return true; }
    bool isDatagram() const override { return true; }
    const string& path() const { return path_; }

private:
    string path_;
};
