#include "platform/device_wait.h"

#include <initializer_list>

#include "platform/break_signal.h"

bool CanWaitForDeviceAt(const std::string& path) {
  // A network line (tcp:, rfc2217:) is connected to, not looked for.
  for (const char* never : {"/dev/pts/", "tcp:", "rfc2217:"})
    if (path.rfind(never, 0) == 0) return false;
  return true;
}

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
