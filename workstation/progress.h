// The progress of a transfer on a terminal: the bar redrawn in place, the
// line a finished item leaves, and the byte counts and names they show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "workstation/peer.h"

// One line of the progress bar (no line end), fitted to |width| columns.
std::string FormatProgress(const std::string& name, uint64_t done,
                           uint64_t total, int64_t elapsed_us,
                           uint64_t retried, size_t width);
// Byte counts for people: "512 B", "1.5 KiB", "2.0 MiB".
std::string HumanBytes(uint64_t bytes);
// The columns a UTF-8 text takes: one for each character.
size_t Columns(const std::string& text);
// |name| in at most |columns| characters, an ellipsis in place of its middle.
std::string ShortenInTheMiddle(const std::string& name, size_t columns);
// "39.1 KiB in 3.4 s, 11.5 KiB/s".
std::string TransferFigures(uint64_t bytes, int64_t elapsed_us);
// What a finished transfer came to: "NAME: 39.1 KiB in 3.4 s, 11.5 KiB/s",
// the figures shorter where the name needs the room.
std::string FormatTransferSummary(const std::string& name, uint64_t bytes, int64_t elapsed_us,
                                  size_t width);

// The progress bar on a terminal; counts every item for the summary.
class ProgressReporter : public TransferObserver {
 public:
  // |stream| null: nothing is drawn, only counted. |retried_before|: the
  // workstation's count of retried blocks so far (it counts for the whole run).
  ProgressReporter(MonotonicClock* clock, FILE* stream, size_t width,
                   uint64_t retried_before = 0);
  void Begin(const std::string& name, uint64_t total) override;
  void Advance(uint64_t done, uint64_t retried_blocks) override;
  void End(bool ok) override;
  // The terminal's width now, asked at each redraw (it may be resized).
  void SetWidthSource(std::function<size_t()> source);
  // False: a finished item's bar is only wiped, for a caller that says
  // itself what the item came to (one line for each file).
  void SetItemLines(bool item_lines) { item_lines_ = item_lines; }

  uint64_t files() const { return files_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t retried() const { return retried_total_; }
  // An item was begun and did not end well: how far it got.
  bool unfinished() const { return open_; }
  const std::string& current_name() const { return name_; }
  // Since the first item began, for the figures of the whole command.
  int64_t elapsed_us() const;
  uint64_t current_done() const { return done_; }
  uint64_t current_total() const { return total_; }

 private:
  void Draw(bool force);
  size_t CurrentWidth() const;
  MonotonicClock* clock_;
  FILE* stream_;
  size_t width_;
  std::function<size_t()> width_source_;
  bool item_lines_ = true;
  int64_t first_started_us_ = -1;
  size_t drawn_width_ = 0;
  bool open_ = false;
  std::string name_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t retried_at_begin_ = 0;
  uint64_t retried_now_ = 0;
  int64_t started_us_ = 0;
  int64_t drawn_us_ = -1;
  bool drawn_ = false;
  uint64_t files_ = 0;
  uint64_t bytes_ = 0;
  uint64_t retried_total_ = 0;
};

