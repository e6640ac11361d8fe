#include "platform/device_wait.h"

#include <initializer_list>

#include "platform/break_signal.h"

bool CanWaitForDeviceAt(const std::string& path) {
  // A network line (tcp:, rfc2217:) is connected to, not looked for.
  for (const char* never : {"/dev/pts/", "tcp:", "rfc2217:"})
    if (path.rfind(never, 0) == 0) return false;
  return true;
}

namespace {

// A link that named nothing when the wait began, as a stamp that changes
// whenever the link is made again.
struct DanglingLink {
  bool seen = false;
  uint64_t dev = 0, ino = 0, ctime_ns = 0;
  bool SameLink(const DeviceFacts::PathLook& look) const {
    return seen && look.is_link && look.link_dev == dev && look.link_ino == ino &&
           look.link_ctime_ns == ctime_ns;
  }
};

}  // namespace

void WaitForDeviceAt(const DeviceFacts& facts, const std::string& path,
                     const std::function<void()>& on_wait,
                     const std::function<void(int64_t)>& pause) {
  bool told = false;
  DanglingLink dangling;
  for (;;) {
    const DeviceIdentity now = LookAtDevice(facts, path);
    if (!now.present && !told && now.look.is_link) {
      dangling.seen = true;
      dangling.dev = now.look.link_dev;
      dangling.ino = now.look.link_ino;
      dangling.ctime_ns = now.look.link_ctime_ns;
    }
    // A pty number is freed when its pty ends and then given to whoever
    // opens the next one: an old link that comes to name a pty again names
    // somebody else's terminal. Only a link made again names ours.
    const bool stranger = now.present && now.IsPty() && dangling.SameLink(now.look);
    if (now.present && !stranger) return;
    if (!told && on_wait) on_wait();
    told = true;
    if (pause)
      pause(kDeviceLookIntervalUs);
    else
      PollServingBreak(-1, 0, kDeviceLookIntervalUs);
  }
}
