#include "startd/QvConfigStart.h"

QvConfigStart::~QvConfigStart() = default;
