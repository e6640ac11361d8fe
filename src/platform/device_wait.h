// The wait for a serial device that is not there yet at start (an adapter
// not plugged in, a by-id link udev has not made, an emulator's link not
// made yet): looked for every half second, as after a hang-up, serving
// breaks meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/device_identity.h"

// How often a missing device is looked for.
constexpr int64_t kDeviceLookIntervalUs = 500000;

// Whether waiting for |path| can ever bring our device: a pty named by its
// own /dev/pts/N path is made again only as somebody else's, and a network
// line's name is no path.
bool CanWaitForDeviceAt(const std::string& path);

// Returns once something is at |path| (a link that names nothing yet counts
// as missing, and so does a link that names a pty made after it: somebody
// else's, which got the number the link names). Before the first pause,
// |on_wait| is told once, with whether a stranger's pty is what it found;
// each pause is |pause|(kDeviceLookIntervalUs), by default a sleep that
// serves breaks.
void WaitForDeviceAt(const DeviceFacts& facts, const std::string& path,
                     const std::function<void(bool stranger)>& on_wait,
                     const std::function<void(int64_t)>& pause = nullptr);
