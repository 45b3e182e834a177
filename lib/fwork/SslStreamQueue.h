#pragma once
// A stream queue to another cluster: TLS from the first byte of each
// connection, and the connection used only when the server proved the key
// of the cluster the queue is for. Its transactions go with SEC_SSL.
#include <memory>

#include "fwork/MachineStreamQueue.h"

class SslContext;

class SslStreamQueue : public MachineStreamQueue {
public:
    SslStreamQueue(const char* service, int port, std::shared_ptr<const SslContext> ctx, const string& cluster,
                   int tolerance = QV_TOL);

    const string& cluster() const { return cluster_; }

protected:
    ~SslStreamQueue() override;
    std::unique_ptr<ConnectionStream> makeStream(int fd, Machine* m, int timeout_ms) override;

private:
    std::shared_ptr<const SslContext> ctx_;
    string cluster_;
};
