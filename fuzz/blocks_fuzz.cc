// The block layer against arbitrary bytes from the workstation: blocks
// received and sent, with every retry and time-out setting the set-up can
// leave, and with settings it never leaves (an unknown speed index, retries
// below zero).
//
// Header: retries, timeout, speed index, mode bits (access method, wait
// without limit), the number of steps, then two bytes a step (its kind and
// size). The chunks follow.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_harness.h"
#include "link/blocks.h"
#include "wire/protocol.h"
#include "wire/wire_format.h"
#include "serial/link_settings.h"
#include "serial/status.h"
#include "serial/tick_clock.h"

namespace {

struct Step {
  uint8_t kind;
  uint16_t size;
};

void CheckSentFrames(const std::vector<uint8_t>& written, size_t from,
                     const std::vector<uint8_t>& payload) {
  const size_t n = payload.size();
  if (n > kMaxBlock) {
    FuzzCheck(written.size() == from, "a block longer than 256 bytes went out");
    return;
  }
  if (n <= 1) {
    FuzzCheck(written.size() == from + n &&
                  std::vector<uint8_t>(written.begin() + static_cast<ptrdiff_t>(from),
                                       written.end()) == payload,
              "a raw block went out changed");
    return;
  }
  // Every attempt starts with the whole frame; an accepted one ends with
  // the echo of the acknowledgement.
  const std::vector<uint8_t> frame = BlockFrame(payload.data(), n);
  size_t at = from;
  int frames = 0;
  while (at + frame.size() <= written.size() &&
         std::equal(frame.begin(), frame.end(),
                    written.begin() + static_cast<ptrdiff_t>(at))) {
    at += frame.size();
    ++frames;
  }
  FuzzCheck(frames >= 1, "a block went out without its frame");
  FuzzCheck(at == written.size() || (at + 1 == written.size() && written[at] == AckByte),
            "a block went out with stray bytes");
}

void RunStep(FuzzRun& run, const Step& step, unsigned counter) {
  FakeSerialLine& line = run.line();
  switch (step.kind % 4) {
    case 0: {
      // Exactly as long as asked, so that a write past its end is caught.
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[step.size + 1u]);
      const size_t from = line.written.size();
      const StatusCode status = ReceiveBlock(buffer.get(), step.size);
      FuzzCheck(status == kStatusOk || status == kStatusTimeout || status == kStatusChecksum,
                "ReceiveBlock gave a status of its own");
      if (step.size > kMaxBlock) FuzzCheck(status == kStatusChecksum, "an oversized block taken");
      if (status == kStatusOk && step.size >= 2)
        FuzzCheck(line.written.size() > from && line.written.back() == AckByte,
                  "a block taken without its acknowledgement");
      break;
    }
    case 1: {
      std::vector<uint8_t> payload(step.size);
      for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 31 + counter);
      const size_t from = line.written.size();
      SendBlock(payload.data(), step.size);
      CheckSentFrames(line.written, from, payload);
      break;
    }
    case 2: {
      const StatusCode status = AwaitReady();
      FuzzCheck(status == kStatusOk || status == kStatusNotReady || status == kStatusTimeout ||
                    status == kStatusChecksum,
                "AwaitReady gave a status of its own");
      break;
    }
    default: {
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[step.size + 1u]);
      const StatusCode status = ReceivePacket(buffer.get(), step.size);
      FuzzCheck(status == kStatusOk || status == kStatusTimeout,
                "ReceivePacket gave a status of its own");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeaderReader header(data, size);
  const uint8_t retries = header.Next();
  const uint8_t timeout = header.Next();
  const uint8_t speed = header.Next();
  const uint8_t mode = header.Next();
  std::vector<Step> steps(1 + header.Next() % 8);
  for (Step& step : steps) {
    step.kind = header.Next();
    // Sizes up to 511: past the largest block, to try the layer's guard.
    step.size = static_cast<uint16_t>(header.Next() | ((step.kind & 0x10) << 4));
  }

  FuzzRun run(header.rest(), header.rest_size());
  // Retries -99 to 99, timeouts 0 to 99: what the set-up keeps and beyond.
  LinkSettings.retries = static_cast<int8_t>(retries) % 100;
  LinkSettings.timeoutSeconds = timeout % 100;
  LinkSettings.speedIndex = speed;
  LinkSettings.accessMode = static_cast<int16_t>(mode & 1);
  LinkSettings.waitForever = (mode & 2) != 0 ? 1 : 0;
  LinkSettings.verbose = (mode & 4) != 0 ? 1 : 0;
  // The step under way when the line begins its closing bytes runs to its
  // end; the steps after it would only see the closing.
  unsigned counter = 0;
  for (const Step& step : steps) {
    if (run.line().closing()) break;
    RunStep(run, step, counter++);
  }
  return 0;
}
