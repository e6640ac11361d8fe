#include "console/idle_display.h"

IdleStateData IdleState;
