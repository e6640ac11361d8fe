#include "platform/device_wait.h"

#include "platform/break_signal.h"

bool CanWaitForDeviceAt(const std::string& path) { return path.rfind("/dev/pts/", 0) != 0; }

void WaitForDeviceAt(const DeviceFacts& facts, const std::string& path,
                     const std::function<void()>& on_wait,
                     const std::function<void(int64_t)>& pause) {
  bool told = false;
  while (!LookAtDevice(facts, path).present) {
    if (!told && on_wait) on_wait();
    told = true;
    if (pause)
      pause(kDeviceLookIntervalUs);
    else
      PollServingBreak(-1, 0, kDeviceLookIntervalUs);
  }
}
