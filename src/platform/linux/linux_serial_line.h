// A real serial device (or pty) through termios: raw 8N1, no flow control,
// no modem lines touched, exclusive use, low-latency mode where the driver
// has it. Waits are poll(2) on the device and on the break pipe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/buffered_serial_line.h"
#include "platform/device_identity.h"

// What to do about a device that may not be opened, from its owner, group
// and mode: "it belongs to root, group dialout: add your user to the
// dialout group: sudo usermod -aG dialout $USER, then log in again".
std::string PermissionAdvice(const std::string& owner, const std::string& group, mode_t mode);

class LinuxSerialLine : public BufferedSerialLine {
 public:
  // Opens and claims |device| ("COM2" or similar in |port_name| for the
  // messages). On failure returns null and sets |error| to one line such as
  // "cannot open /dev/ttyS1 (COM2): No such file or directory", with a hint
  // where one helps.
  // |facts| tells what a device is without opening it (kept, not owned).
  static std::unique_ptr<LinuxSerialLine> Open(const std::string& device,
                                               const std::string& port_name,
                                               std::string* error,
                                               const DeviceFacts& facts = LinuxDeviceFacts());
  ~LinuxSerialLine() override;

  // Whether the driver took ASYNC_LOW_LATENCY.
  bool low_latency() const { return low_latency_; }
  // Whether the driver has that setting at all (a pty has not).
  bool has_latency_setting() const { return has_latency_setting_; }
  // Told of events worth a verbose line (the device went away, came back),
  // each a whole log line ending in a newline.
  std::function<void(const char* text)> notice;

  // SerialLine.
  bool SetBaud(uint32_t baud) override;
  void Write(const uint8_t* data, size_t n) override;
  void DrainOutput() override;
  const char* GoneForGood() override;

 private:
  LinuxSerialLine() = default;

  std::string device_;
  std::string port_name_;
  const DeviceFacts* facts_ = nullptr;
  // What the device is, as last opened: only that device is taken back.
  DeviceIdentity identity_;
  // Set when the device hung up and can never come back; the reason.
  std::string gone_for_good_;
  // What is at the path instead, as last told in verbose mode.
  std::string told_why_;
  int fd_ = -1;
  uint32_t baud_ = 300;
  bool low_latency_ = false;
  bool has_latency_setting_ = false;
  // A pty has no transmitter to wait for: its drain returns at once.
  bool is_pty_ = false;

  // Opens |device_| and sets it up; -1 with |error| set on failure. With
  // |expected|, the descriptor opened must be that device number.
  int OpenDevice(std::string* error, const DeviceIdentity* expected = nullptr);
  // BufferedSerialLine: the device is read and polled; once gone it is
  // closed at once and looked for again every half second.
  ptrdiff_t ReadInput(uint8_t* out, size_t room) override;
  LineWaitResult WaitForInput(int64_t timeout_us) override;
  bool Connected() const override { return fd_ >= 0; }
  void MarkGone() override;
  bool TryComeBack() override;
  int64_t NextTryUs() const override { return gone_for_good_.empty() ? next_reopen_us_ : -1; }

  // While gone: when to look for the device again.
  int64_t next_reopen_us_ = 0;
};
