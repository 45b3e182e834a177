#pragma once
// What a configuration object keeps of a read that asked for the raw
// buffers: the eight buffers (their bytes owned here) and the statistics of
// their sources (one reference held).
#include "sdo/stream/Datum.h"
#include "util/SimpleVector.h"

class QvConfigStats;

struct QvRawConfig {
    QvRawConfig() = default;
    ~QvRawConfig();
    QvRawConfig(const QvRawConfig&) = delete;
    QvRawConfig& operator=(const QvRawConfig&) = delete;

    SimpleVector<datum> buffers{8, 5};
    QvConfigStats* stats = nullptr;
};
