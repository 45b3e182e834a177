#pragma once
// One consumable resource requirement of a node or a task: the resource's
// name and the amount asked for. The amount is kept per multiprogramming
// slot; set_mpl_id selects the slot the value is read from (one slot is
// kept: every id reads the amount).
#include <cstdint>

#include "util/String.h"

class QvResourceReq {
public:
    QvResourceReq() = default;
    QvResourceReq(const String& name, int64_t value) : _name(name), _value(value) {}

    const String& name() const { return _name; }
    int64_t value() const { return _value; }
    void value(int64_t v) { _value = v; }
    void set_mpl_id(int id) { _mpl_id = id < 0 ? 0 : id; }
    int mpl_id() const { return _mpl_id; }

private:
    String _name;
    int64_t _value = 0;
    int _mpl_id = 0;
};
