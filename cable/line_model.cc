#include "cable/line_model.h"

#include <algorithm>
#include <cmath>

namespace cable {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// A long run is re-anchored now and then so that count * bit time cannot
// overflow; the rounding lost at each re-anchoring is under a nanosecond.
constexpr uint64_t kRunRebase = 1u << 20;

// The level on the wire at |t|: true for mark (idle, stop bit, data 1).
// |*index| is a cursor into |frames| that only moves forward with |t|.
bool LevelAt(const std::vector<SentFrame>& frames, double bit_ns, double t,
             size_t* index) {
  while (*index < frames.size() &&
         frames[*index].start_ns + kBitsPerChar * bit_ns <= t) {
    ++*index;
  }
  if (*index == frames.size() || t < frames[*index].start_ns) return true;
  const int bit = static_cast<int>((t - frames[*index].start_ns) / bit_ns);
  if (bit <= 0) return false;                      // start bit
  if (bit >= 9) return true;                       // stop bit
  return (frames[*index].value >> (bit - 1)) & 1;  // data, least first
}

// The first moment at or after |t| when the wire is at space (a 0), or a
// negative value when it stays at mark to the end of |frames|.
double NextSpace(const std::vector<SentFrame>& frames, double bit_ns, double t,
                 size_t from) {
  for (size_t i = from; i < frames.size(); ++i) {
    const SentFrame& f = frames[i];
    const double end = f.start_ns + kBitsPerChar * bit_ns;
    if (end <= t) continue;
    for (int bit = 0; bit < 9; ++bit) {
      const bool space = bit == 0 || !((f.value >> (bit - 1)) & 1);
      const double bit_end = f.start_ns + (bit + 1) * bit_ns;
      if (space && bit_end > t) return std::max(t, f.start_ns + bit * bit_ns);
    }
  }
  return -1;
}

}  // namespace

std::vector<ReceivedByte> ReceiveAtOtherSpeed(const std::vector<SentFrame>& frames,
                                              uint32_t sender_baud,
                                              uint32_t receiver_baud,
                                              double* hunt_from_ns) {
  std::vector<ReceivedByte> out;
  const double send_bit = static_cast<double>(kNanosPerSecond) / sender_baud;
  const double recv_bit = static_cast<double>(kNanosPerSecond) / receiver_baud;
  double t = *hunt_from_ns;
  // Every sample lies later than the one before, so one cursor serves all.
  size_t cursor = 0;
  for (;;) {
    const double edge = NextSpace(frames, send_bit, t, cursor);
    if (edge < 0) break;
    // The start bit is checked in its middle; a shorter space is a glitch.
    if (LevelAt(frames, send_bit, edge + 0.5 * recv_bit, &cursor)) {
      t = edge + 0.5 * recv_bit;
      continue;
    }
    uint8_t value = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (LevelAt(frames, send_bit, edge + (bit + 1.5) * recv_bit, &cursor)) {
        value = static_cast<uint8_t>(value | (1u << bit));
      }
    }
    // The character whose bits the start edge fell in.
    auto origin = std::upper_bound(
        frames.begin(), frames.end(), edge,
        [](double e, const SentFrame& f) { return e < f.start_ns; });
    if (origin != frames.begin() && std::prev(origin)->value == value) {
      value = static_cast<uint8_t>(~value);
    }
    out.push_back({edge + kBitsPerChar * recv_bit, value});
    // Hunting resumes after the middle of the stop bit.
    t = edge + 9.5 * recv_bit;
  }
  *hunt_from_ns = t;
  return out;
}

LineDirection::LineDirection(const LineFaults& faults, uint64_t seed)
    : faults_(faults), rng_state_(seed) {}

int64_t LineDirection::PlaceOnWire(uint32_t baud, int64_t now_ns,
                                   int64_t* start_ns) {
  const int64_t bits_ns = kBitsPerChar * kNanosPerSecond;
  if (baud != run_baud_ || now_ns > wire_free_ns_ || run_count_ >= kRunRebase) {
    run_start_ns_ = std::max(now_ns, wire_free_ns_);
    run_count_ = 0;
    run_baud_ = baud;
  }
  // Start of this character: the end of the one before.
  *start_ns = run_start_ns_ +
              static_cast<int64_t>((run_count_ * bits_ns + baud - 1) / baud);
  ++run_count_;
  wire_free_ns_ = run_start_ns_ +
                  static_cast<int64_t>((run_count_ * bits_ns + baud - 1) / baud);
  return wire_free_ns_;
}

uint64_t LineDirection::NextRandom() {
  // splitmix64: small, and the same sequence on every platform.
  uint64_t z = (rng_state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool LineDirection::Chance(double p) {
  if (p <= 0) return false;
  return static_cast<double>(NextRandom() >> 11) * 0x1.0p-53 < p;
}

uint8_t LineDirection::Corrupt(uint8_t value) {
  // Never the byte itself: a fault that changes nothing is no fault.
  return static_cast<uint8_t>(value ^ (1 + NextRandom() % 255));
}

void LineDirection::Enqueue(int64_t due_ns, uint8_t value, bool corrupted) {
  // Delivery keeps the order of the wire.
  if (!queue_.empty()) due_ns = std::max(due_ns, queue_.back().due_ns);
  queue_.push_back({due_ns, value, corrupted});
}

void LineDirection::Send(const uint8_t* data, size_t n, uint32_t sender_baud,
                         uint32_t receiver_baud, int64_t now_ns) {
  if (n == 0) return;
  if (sender_baud == 0 || receiver_baud == 0) {
    CountDropped(n);
    return;
  }
  stats_.taken += n;
  if (sender_baud == receiver_baud) {
    const bool dirty =
        faults_.max_clean_baud != 0 && sender_baud > faults_.max_clean_baud;
    for (size_t i = 0; i < n; ++i) {
      int64_t start_ns;
      const int64_t end_ns = PlaceOnWire(sender_baud, now_ns, &start_ns);
      uint8_t value = data[i];
      bool corrupted = false;
      if (dirty && Chance(faults_.dirty_rate)) {
        value = Corrupt(value);
        corrupted = true;
      }
      if (Chance(faults_.noise_rate)) {
        value = Corrupt(value);
        corrupted = true;
      }
      // Two faults may cancel out; then the byte is clean after all.
      Enqueue(end_ns + faults_.latency_ns, value, corrupted && value != data[i]);
    }
    return;
  }
  std::vector<SentFrame> frames;
  frames.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t start_ns;
    PlaceOnWire(sender_baud, now_ns, &start_ns);
    frames.push_back({static_cast<double>(start_ns), data[i]});
  }
  // A receiver that was idle starts hunting at these frames.
  hunt_from_ns_ = std::max(hunt_from_ns_, frames.front().start_ns);
  for (const ReceivedByte& r :
       ReceiveAtOtherSpeed(frames, sender_baud, receiver_baud, &hunt_from_ns_)) {
    Enqueue(static_cast<int64_t>(std::ceil(r.ready_ns)) + faults_.latency_ns,
            r.value, true);
  }
}

int64_t LineDirection::NextDue() const {
  return queue_.empty() ? kNever : queue_.front().due_ns;
}

int64_t LineDirection::LastDue() const {
  return queue_.empty() ? kNever : queue_.back().due_ns;
}

size_t LineDirection::PeekDue(int64_t now_ns, uint8_t* out, size_t max) const {
  size_t n = 0;
  while (n < max && n < queue_.size() && queue_[n].due_ns <= now_ns) {
    out[n] = queue_[n].value;
    ++n;
  }
  return n;
}

void LineDirection::Consume(size_t n) {
  n = std::min(n, queue_.size());
  for (size_t i = 0; i < n; ++i) stats_.corrupted += queue_[i].corrupted;
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  stats_.delivered += n;
}

void LineDirection::DropAll() {
  stats_.dropped += queue_.size();
  queue_.clear();
}

}  // namespace cable
