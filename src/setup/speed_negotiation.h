// The speed negotiation with test patterns.
#pragma once

#include "serial/status.h"

// 0 when a speed was agreed (LinkSettings.speedIndex holds it); 17, 18, or a
// status from AwaitReady otherwise.
StatusCode SetSerial();
