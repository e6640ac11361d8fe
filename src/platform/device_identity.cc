#include "platform/device_identity.h"

namespace {

// Steps up the sysfs tree from a tty to the USB device that carries it
// (tty, port, interface, device: three or four).
constexpr int kUsbSearchDepth = 6;

std::string ParentOf(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : dir.substr(0, slash);
}

}  // namespace

bool DeviceIdentity::IsPty() const {
  return present && look.is_char_device && look.major >= 136 && look.major <= 143;
}

DeviceIdentity LookAtDevice(const DeviceFacts& facts, const std::string& path) {
  DeviceIdentity id;
  if (!facts.LookAtPath(path, &id.look)) return id;
  id.present = true;
  if (!id.look.is_char_device) return id;
  std::string dir;
  if (facts.DeviceDirectory(id.look.major, id.look.minor, &dir)) {
    facts.LinkTargetName(dir + "/driver", &id.driver);
    // The USB device is the nearest directory up the tree that has a
    // vendor and a product.
    for (int step = 0; step < kUsbSearchDepth && !dir.empty(); ++step, dir = ParentOf(dir)) {
      if (!facts.ReadAttribute(dir + "/idVendor", &id.usb_vendor)) continue;
      id.usb = true;
      facts.ReadAttribute(dir + "/idProduct", &id.usb_product);
      facts.ReadAttribute(dir + "/serial", &id.usb_serial);
      id.usb_place = dir.substr(dir.rfind('/') + 1);
      break;
    }
  }
  for (const auto& [name, target] : facts.SerialByIdNames())
    if (target == id.look.resolved) id.by_id = name;
  return id;
}

bool CanComeBack(const DeviceIdentity& first) { return first.look.is_link || !first.IsPty(); }

bool LinkChoseItsPty(const DeviceFacts::PathLook& look, const DeviceFacts::PathLook* before) {
  if (!look.is_link) return false;
  if (look.link_born_ns != 0) return look.node_changed_ns <= look.link_born_ns;
  return before == nullptr || look.link_dev != before->link_dev ||
         look.link_ino != before->link_ino;
}

ReturnVerdict JudgeReturn(const DeviceIdentity& first, const DeviceIdentity& now,
                          std::string* why) {
  if (!CanComeBack(first)) return ReturnVerdict::kGoneForGood;
  if (!now.present) return ReturnVerdict::kAbsent;
  auto other = [why](const std::string& what) {
    *why = what;
    return ReturnVerdict::kOther;
  };
  if (!now.look.is_char_device) return other("not a device");
  if (first.look.is_link != now.look.is_link)
    return other(now.look.is_link ? "now a link" : "no longer a link");
  if (first.IsPty()) {
    // A pty has nothing of its own to know it by: only the link's owner
    // pointing the link at it says it is ours. Judged by what the link leads
    // to, never by the link's own times, which its owner's touch or chown
    // changes: the pty that hung up (its number, its change time) is never
    // taken again, and another is taken only when it was there when the
    // link was made. One made since got the freed number for somebody else.
    if (!now.IsPty()) return other("the link now names a device that is not a pty");
    const bool same_pty = now.look.major == first.look.major &&
                          now.look.minor == first.look.minor &&
                          now.look.node_changed_ns == first.look.node_changed_ns;
    if (same_pty || !LinkChoseItsPty(now.look, &first.look))
      return other(now.look.resolved == first.look.resolved
                       ? "the link still names the pty that hung up"
                       : "the link names a pty made after the link");
    return ReturnVerdict::kTake;
  }
  if (now.look.major != first.look.major || now.driver != first.driver)
    return other("another kind of device (" + std::to_string(now.look.major) + ":" +
                 std::to_string(now.look.minor) +
                 (now.driver.empty() ? std::string() : ", driver " + now.driver) + ")");
  if (first.usb) {
    if (!now.usb || now.usb_vendor != first.usb_vendor || now.usb_product != first.usb_product ||
        now.usb_serial != first.usb_serial ||
        (first.usb_serial.empty() && now.usb_place != first.usb_place))
      return other("another adapter (USB " + now.usb_vendor + ":" + now.usb_product +
                   (now.usb_serial.empty() ? std::string() : ", serial " + now.usb_serial) +
                   ")");
  }
  // The same adapter may come back under another number, found by a link
  // such as its by-id name; anything else must be the very same device.
  const bool may_move = first.usb && now.look.is_link;
  if (!may_move && now.look.minor != first.look.minor)
    return other("another device (" + std::to_string(now.look.major) + ":" +
                 std::to_string(now.look.minor) + ")");
  if (!first.by_id.empty() && !now.by_id.empty() && now.by_id != first.by_id)
    return other("another adapter (" + now.by_id + ")");
  return ReturnVerdict::kTake;
}
