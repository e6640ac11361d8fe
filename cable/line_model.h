// One direction of the virtual null-modem cable, without any I/O: bytes taken
// from the sending end leave its UART back to back at the sender's speed
// (ten bit times a character), and are handed to the receiving end once they
// have fully arrived, plus the configured latency. When the two ends run at
// different speeds the receiver's UART samples the sender's waveform at its
// own bit rate, so it gets garbled bytes, and more or fewer of them. Faults
// (a dirty line above a highest clean speed, random noise) change single
// bytes from a seeded generator, so a run can be repeated exactly.
//
// Times are nanoseconds on any monotonic scale chosen by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

namespace cable {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int kBitsPerChar = 10;  // start, 8 data, stop

struct LineFaults {
  uint32_t max_clean_baud = 0;  // 0: every speed is clean
  double dirty_rate = 0.05;     // per byte, above max_clean_baud
  double noise_rate = 0.0;      // per byte, at any speed
  int64_t latency_ns = 0;       // one way, after the byte has fully arrived
};

struct DirectionStats {
  uint64_t taken = 0;      // bytes read from the sender
  uint64_t delivered = 0;  // bytes written to the receiver
  uint64_t corrupted = 0;  // of those delivered: not the clean byte
  uint64_t dropped = 0;    // never delivered: the receiving end was gone
};

// A character on the sender's side of the wire: its start bit begins at
// |start_ns|.
struct SentFrame {
  double start_ns;
  uint8_t value;
};

// A byte as the receiver's UART assembles it, ready at |ready_ns|.
struct ReceivedByte {
  double ready_ns;
  uint8_t value;
};

// What a UART at |receiver_baud| makes of |frames| (ordered, not
// overlapping, each sent at |sender_baud|), hunting for start bits from
// |*hunt_from_ns| on; the line is idle (mark) outside the frames. On return
// |*hunt_from_ns| is where the next hunt starts. A byte that comes out equal
// to the character its start bit fell in is changed, so that a speed
// mismatch never passes a clean byte.
std::vector<ReceivedByte> ReceiveAtOtherSpeed(const std::vector<SentFrame>& frames,
                                              uint32_t sender_baud,
                                              uint32_t receiver_baud,
                                              double* hunt_from_ns);

class LineDirection {
 public:
  LineDirection(const LineFaults& faults, uint64_t seed);

  // Puts |n| bytes read from the sender at |now_ns| on the wire. The sender's
  // speed is the one it had when the bytes were read; the receiver's speed
  // decides whether they arrive clean. A speed of 0 (the end has hung up its
  // line, B0) sends nothing: the bytes are dropped.
  void Send(const uint8_t* data, size_t n, uint32_t sender_baud,
            uint32_t receiver_baud, int64_t now_ns);

  // When the first waiting byte is due, or kNever.
  int64_t NextDue() const;
  // When the last waiting byte is due, or kNever.
  int64_t LastDue() const;
  // Bytes not yet delivered (on the wire or waiting for the receiver).
  size_t Queued() const { return queue_.size(); }
  // Copies up to |max| bytes due at |now_ns| into |out|, in order, without
  // taking them; returns how many.
  size_t PeekDue(int64_t now_ns, uint8_t* out, size_t max) const;
  // Takes the first |n| bytes as delivered.
  void Consume(size_t n);
  // The receiving end went away: every waiting byte is lost.
  void DropAll();
  // Counts bytes the sender wrote while the receiving end was gone.
  void CountDropped(size_t n) {
    stats_.taken += n;
    stats_.dropped += n;
  }

  void set_noise_rate(double p) { faults_.noise_rate = p; }
  const DirectionStats& stats() const { return stats_; }

 private:
  struct Pending {
    int64_t due_ns;
    uint8_t value;
    bool corrupted;
  };

  // Nanosecond end of the next character on the wire at |baud|, keeping
  // back-to-back characters exactly at the line rate.
  int64_t PlaceOnWire(uint32_t baud, int64_t now_ns, int64_t* start_ns);
  uint64_t NextRandom();
  bool Chance(double p);
  uint8_t Corrupt(uint8_t value);
  void Enqueue(int64_t due_ns, uint8_t value, bool corrupted);

  LineFaults faults_;
  uint64_t rng_state_;
  std::deque<Pending> queue_;
  DirectionStats stats_;

  // The current run of back-to-back characters on the wire.
  int64_t wire_free_ns_ = std::numeric_limits<int64_t>::min();
  int64_t run_start_ns_ = 0;
  uint64_t run_count_ = 0;
  uint32_t run_baud_ = 0;
  // The receiver UART's hunt for the next start bit (mismatched speeds).
  double hunt_from_ns_ = 0;
};

}  // namespace cable
