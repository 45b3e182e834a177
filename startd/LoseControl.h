#pragma once
// A transaction that gives the global control lock up when it starts, so
// that it runs beside the others (network tables, the local job start, the
// all-adapters report, the hierarchical senders).
#include "thread/Thread.h"

template <class Base>
class LoseControl : public Base {
public:
    using Base::Base;
    void set_thread_control() override { Thread::loseControl(); }
};
