// FakeClock is header-only; this unit keeps the fakes library non-empty.
#include "platform/fake_clock.h"
