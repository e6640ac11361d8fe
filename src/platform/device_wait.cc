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
                     const std::function<void(bool stranger)>& on_wait,
                     const std::function<void(int64_t)>& pause) {
  bool told = false;
  // The link as last seen naming nothing, if it was.
  DeviceFacts::PathLook dangling;
  bool seen_dangling = false;
  for (;;) {
    const DeviceIdentity now = LookAtDevice(facts, path);
    if (!now.present && now.look.is_link) {
      dangling = now.look;
      seen_dangling = true;
    }
    // A pty number is freed when its pty ends and then given to whoever
    // opens the next one: an old link that comes to name a pty again names
    // somebody else's terminal, at the first look as at any later one. Only
    // a pty the link was made for is ours.
    const bool stranger = now.present && now.IsPty() && now.look.is_link &&
                          !LinkChoseItsPty(now.look, seen_dangling ? &dangling : nullptr);
    if (now.present && !stranger) return;
    if (!told && on_wait) on_wait(stranger);
    told = true;
    if (pause)
      pause(kDeviceLookIntervalUs);
    else
      PollServingBreak(-1, 0, kDeviceLookIntervalUs);
  }
}
