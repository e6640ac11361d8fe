#include "platform/platform.h"

PlatformServices Platform;
