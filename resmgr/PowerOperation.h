#pragma once
// The power operation of a mode change request.
enum PowerOperation : int { POWER_SUSPEND = 0, POWER_WAKE = 1 };
