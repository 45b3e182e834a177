#pragma once
// The configuration object of the region manager: the framework's, with
// nothing of its own yet.
#include "config/QvConfig.h"

class QvConfigCM : public QvConfig {
public:
    QvConfigCM() = default;
};
