// What a serial device is, as the kernel publishes it without the device
// being opened: its number (stat), its driver and, for a USB adapter, the
// adapter's vendor, product and serial number (sysfs), and its
// /dev/serial/by-id name. After a hang-up the device at the same path is
// taken again only when it is the same one; a stranger's device (another
// program's pty that got the freed number, another adapter plugged in at the
// same name) is never opened.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The kernel-facing reads behind the identity; LinuxDeviceFacts() asks the
// kernel, tests give a table of their own.
class DeviceFacts {
 public:
  virtual ~DeviceFacts() = default;

  struct PathLook {
    bool is_link = false;  // the path itself is a symbolic link
    // The link itself: its device and inode, and when it was made (its birth
    // time; 0 where the file system keeps none). None of them changes when
    // the link is touched, given to another owner or another name: only a
    // link made anew (ln -sf, udev) has a new inode and birth time.
    uint64_t link_dev = 0, link_ino = 0, link_born_ns = 0;
    std::string resolved;  // the path with every link resolved
    bool is_char_device = false;
    uint32_t major = 0, minor = 0;
    // When the node at the end last changed (its ctime): never before it was
    // made, and never set back by its owner.
    uint64_t node_changed_ns = 0;
  };
  // lstat, realpath and stat of |path|; false when nothing is there.
  virtual bool LookAtPath(const std::string& path, PathLook* look) const = 0;
  // The resolved sysfs directory of character device |major|:|minor|'s
  // device (/sys/dev/char/M:m/device); false when the kernel publishes none.
  virtual bool DeviceDirectory(uint32_t major, uint32_t minor, std::string* dir) const = 0;
  // The first line of the sysfs attribute file |path|; false when absent.
  virtual bool ReadAttribute(const std::string& path, std::string* value) const = 0;
  // The last part of the target of link |path| (a driver's name); false
  // when |path| is no link.
  virtual bool LinkTargetName(const std::string& path, std::string* name) const = 0;
  // The /dev/serial/by-id names, each with the device path it resolves to.
  virtual std::vector<std::pair<std::string, std::string>> SerialByIdNames() const = 0;
};

const DeviceFacts& LinuxDeviceFacts();

struct DeviceIdentity {
  bool present = false;  // something is at the path
  DeviceFacts::PathLook look;
  std::string driver;  // empty where the kernel names none (a pty)
  // The USB device the adapter is, where there is one: idVendor, idProduct,
  // serial (may be empty), and its place on the bus ("1-1.2").
  bool usb = false;
  std::string usb_vendor, usb_product, usb_serial, usb_place;
  std::string by_id;  // its /dev/serial/by-id name, or empty

  // A pty slave (Unix 98 ptys, majors 136 to 143): it has no hardware
  // identity, and once hung up it never comes back.
  bool IsPty() const;
};

// What is at |path| now, read through |facts|; nothing is opened.
DeviceIdentity LookAtDevice(const DeviceFacts& facts, const std::string& path);

enum class ReturnVerdict {
  kTake,        // the same device is back: open it again
  kAbsent,      // nothing there yet: keep waiting
  kOther,       // something else is there: leave it alone, keep waiting
  kGoneForGood  // it can never come back (a pty given by its own name)
};

// Whether the device at the path now (|now|) is the one first opened there
// (|first|). For kOther, |why| says what is there instead, in a few words.
ReturnVerdict JudgeReturn(const DeviceIdentity& first, const DeviceIdentity& now,
                          std::string* why);
// Whether a device that just hung up can ever come back at its path: a pty
// named by its own /dev/pts/N path cannot.
bool CanComeBack(const DeviceIdentity& first);
// Whether the pty that the link |look| names was chosen by whoever made the
// link: it was there when the link was made (it changed last no later than
// the link's birth). A pty made after the link got the number the link names
// from the kernel, for whoever opened one next. Where the file system keeps
// no birth time, a link made anew since |before| was seen (another inode;
// none seen: any) stands for the choice.
bool LinkChoseItsPty(const DeviceFacts::PathLook& look, const DeviceFacts::PathLook* before);
