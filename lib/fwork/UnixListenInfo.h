#pragma once
// A listener on a Unix-domain stream socket path.
#include "fwork/ListenInfo.h"

class UnixListenInfo : public ListenInfo {
public:
    explicit UnixListenInfo(const char* path, SecurityMethod method = SEC_NOT_SET);
    ~UnixListenInfo() override;

    int open() override;
    bool isLocal() const override { return true; }
    const string& path() const { return path_; }

private:
    string path_;
};
