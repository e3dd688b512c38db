#pragma once

#include "serial/commworker.h"

#include <windows.h>

// Sets the port's line (speed, framing, flow control, modem lines) as the settings want it,
// on top of what the driver has now (now). A driver that refuses the line as a whole gets it
// group by group, so that a group it refuses leaves the others in force.
void setLine(HANDLE port, const CommSettings &settings, const DCB &now);
