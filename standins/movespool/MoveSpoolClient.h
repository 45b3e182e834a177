#pragma once
// The move command's client lives in the framework library; the stand-in
// adds its send over a test connection (MoveSpoolClient::move).
#include "api/common/MoveSpoolClient.h"
