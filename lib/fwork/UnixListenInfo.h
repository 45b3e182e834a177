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
    // Every local user may connect (the socket file is made 0666); what each
    // may send is decided by the peer's user from the socket. By default only
    // the owner may.
    void openToAllUsers() { all_users_ = true; }

private:
    string path_;
    bool all_users_ = false;
};
