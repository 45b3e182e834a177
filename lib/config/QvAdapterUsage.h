#pragma once
// What an adapter allocated for one network-table entry: the window (its
// id, its index among the adapter's windows and whether it was taken over
// from a step being preempted), the memory, and the adapter's addressing.
// Each allocation refills it whole.
#include <cstdint>

#include "util/String.h"

class QvAdapter;

struct QvWindow {
    int id = -1;
    int index = -1;
    bool preempted = false;
};

class QvAdapterUsage {
public:
    QvAdapterUsage() = default;

    // Back to what no allocation has filled.
    void clear() { *this = QvAdapterUsage(); }

    const QvWindow& window() const { return _window; }
    int windowIndex() const { return _window.index; }
    uint64_t usedMemory() const { return _used_memory; }
    int logicalId() const { return _logical_id; }
    int switchNode() const { return _switch_node; }
    int lmc() const { return _lmc; }
    int portNumber() const { return _port_number; }
    const string& deviceDriverName() const { return _driver; }
    const string& interfaceAddress() const { return _interface_address; }
    // The adapter that gave the window (a member of an aggregate), not held.
    QvAdapter* adapter() const { return _adapter; }

    QvWindow _window;
    uint64_t _used_memory = 0;
    int _logical_id = 0;
    int _switch_node = 0;
    int _lmc = 0;
    int _port_number = 0;
    string _driver;
    string _interface_address;
    QvAdapter* _adapter = nullptr;
};
