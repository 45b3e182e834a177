#pragma once
// Strangers for a daemon under test: connections that never authenticate.
// Half of them never send a byte, half send one byte a second; one that the
// daemon closes (or refuses) is opened again a second later, so the flood
// stays on until the object goes. One thread of its own keeps them; only
// loopback addresses are used.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

class Flood {
public:
    // connections to to:port, leaving from the numeric addresses of from in turn.
    Flood(std::string to, int port, std::vector<std::string> from, int connections);
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Connections opened so far (again-opened ones included), and those the
    // daemon ended.
    long opened() const { return opened_.load(); }
    long ended() const { return ended_.load(); }

private:
    void run();

    std::string to_;
    int port_;
    std::vector<std::string> from_;
    int connections_;
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0}, ended_{0};
    std::thread thread_;
};
