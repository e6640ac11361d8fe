#include "workstation/progress.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "workstation/far_end_text.h"

std::string HumanBytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024ull * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes < 1024ull * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB",
                  static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB",
                  static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  }
  return text;
}

namespace {

// "512.0K", "2.0M", "300B": byte counts where columns are short.
std::string ShortBytes(uint64_t bytes) {
  std::string text = HumanBytes(bytes);
  size_t blank = text.find(' ');
  std::string unit = text.substr(blank + 1);
  return text.substr(0, blank) + (unit == "B" ? "B" : unit.substr(0, 1));
}

std::string Clock(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

// The characters of a UTF-8 text, each as its bytes, so that a name is cut
// between characters and measured in columns.
std::vector<std::string> Utf8Characters(const std::string& text) {
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    chars.push_back(text.substr(i, n));
    i += n;
  }
  return chars;
}

}  // namespace

size_t Columns(const std::string& text) { return Utf8Characters(text).size(); }

std::string ShortenInTheMiddle(const std::string& name, size_t columns) {
  std::vector<std::string> chars = Utf8Characters(name);
  if (chars.size() <= columns) return name;
  if (columns == 0) return "";
  // An ellipsis, never a '~': a name cut with one would look like a DOS
  // short name of another file.
  const size_t head = columns / 2;
  const size_t tail = columns - 1 - head;
  std::string shown;
  for (size_t i = 0; i < head; ++i) shown += chars[i];
  shown += "\u2026";
  for (size_t i = chars.size() - tail; i < chars.size(); ++i) shown += chars[i];
  return shown;
}

std::string TransferFigures(uint64_t bytes, int64_t elapsed_us) {
  char text[160];
  const double seconds = static_cast<double>(std::max<int64_t>(elapsed_us, 1)) / 1e6;
  std::snprintf(text, sizeof text, "%s in %.1f s, %s/s", HumanBytes(bytes).c_str(), seconds,
                HumanBytes(static_cast<uint64_t>(static_cast<double>(bytes) / seconds)).c_str());
  return text;
}

std::string FormatProgress(const std::string& name, uint64_t done,
                           uint64_t total, int64_t elapsed_us,
                           uint64_t retried, size_t width) {
  char text[160];
  int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  std::string rate = "-- B/s", short_rate = "--/s";
  std::string left = "--:--";
  if (elapsed_us > 0 && done > 0) {
    double per_second = static_cast<double>(done) * 1e6 / static_cast<double>(elapsed_us);
    rate = HumanBytes(static_cast<uint64_t>(per_second)) + "/s";
    short_rate = ShortBytes(static_cast<uint64_t>(per_second)) + "/s";
    left = Clock(static_cast<uint64_t>(static_cast<double>(total - std::min(done, total)) /
                                       per_second + 0.5));
  }
  // The figures, fullest first: the first that leaves the name some room.
  std::vector<std::string> tails;
  std::snprintf(text, sizeof text, " %3d%% %s/%s %s %s left, %llu retried", percent,
                HumanBytes(done).c_str(), HumanBytes(total).c_str(), rate.c_str(),
                left.c_str(), static_cast<unsigned long long>(retried));
  tails.push_back(text);
  std::snprintf(text, sizeof text, " %3d%% %s/%s %s %s", percent, ShortBytes(done).c_str(),
                ShortBytes(total).c_str(), short_rate.c_str(), left.c_str());
  tails.push_back(text);
  std::snprintf(text, sizeof text, " %3d%% %s %s", percent, short_rate.c_str(), left.c_str());
  tails.push_back(text);
  std::snprintf(text, sizeof text, " %3d%%", percent);
  tails.push_back(text);
  constexpr size_t kNameAtLeast = 12;
  constexpr size_t kBarAtLeast = 10;
  std::string tail = tails.back();
  for (const std::string& t : tails) {
    if (t.size() + kNameAtLeast <= width) {
      tail = t;
      break;
    }
  }
  // The name and the bar share what the figures leave: the whole name if it
  // leaves the bar its least, and the bar all the rest, to the last column.
  const size_t room = width > tail.size() ? width - tail.size() : 0;
  size_t bar = 0;
  if (room >= kNameAtLeast + kBarAtLeast + 3) {
    bar = room - 3 - std::min(Columns(name), room - 3 - kBarAtLeast);
  }
  std::string line = ShortenInTheMiddle(name, bar > 0 ? room - bar - 3 : room);
  if (bar > 0) {
    size_t filled = total == 0 ? bar : static_cast<size_t>(done * bar / std::max<uint64_t>(total, 1));
    filled = std::min(filled, bar);
    line += " [" + std::string(filled, '#') + std::string(bar - filled, '.') + "]";
  }
  return line + tail;
}

std::string FormatTransferSummary(const std::string& name, uint64_t bytes, int64_t elapsed_us,
                                  size_t width) {
  // The figures lose the rate, then the time, before the name is cut.
  const std::string full = std::string(" ").append(TransferFigures(bytes, elapsed_us));
  const std::string tails[] = {full, full.substr(0, full.find(',')),
                               std::string(" ").append(HumanBytes(bytes))};
  constexpr size_t kNameAtLeast = 16;
  const size_t name_columns = Columns(name);
  // The fullest figures that leave the name |columns|, if any.
  const auto fullest_leaving = [&](size_t columns) -> const std::string* {
    for (const std::string& t : tails) {
      if (t.size() + 1 + columns <= width) return &t;
    }
    return nullptr;
  };
  const std::string* chosen = fullest_leaving(name_columns);
  if (chosen == nullptr) chosen = fullest_leaving(std::min(name_columns, kNameAtLeast));
  const std::string& tail = chosen != nullptr ? *chosen : tails[2];
  const size_t room = width > tail.size() + 1 ? width - tail.size() - 1 : 1;
  return ShortenInTheMiddle(name, room) + ":" + tail;
}

ProgressReporter::ProgressReporter(MonotonicClock* clock, FILE* stream, size_t width,
                                   uint64_t retried_before)
    : clock_(clock), stream_(stream), width_(width), retried_now_(retried_before) {}

void ProgressReporter::SetWidthSource(std::function<size_t()> source) {
  width_source_ = std::move(source);
}

void ProgressReporter::Begin(const std::string& name, uint64_t total) {
  name_ = TerminalSafe(name);  // the name comes from the far end
  total_ = total;
  done_ = 0;
  open_ = true;
  started_us_ = clock_->NowMicros();
  if (first_started_us_ < 0) first_started_us_ = started_us_;
  drawn_us_ = -1;
  retried_at_begin_ = retried_now_;
  Draw(true);
}

void ProgressReporter::Advance(uint64_t done, uint64_t retried_blocks) {
  retried_now_ = std::max(retried_now_, retried_blocks);
  done_ = done;
  Draw(false);
}

void ProgressReporter::End(bool ok) {
  if (ok) {
    ++files_;
    bytes_ += done_;
    open_ = false;
  }
  retried_total_ += retried_now_ - std::min(retried_now_, retried_at_begin_);
  if (stream_ && drawn_) {
    // The bar gives way to what the item came to, or, after a failure, to
    // the message that follows.
    std::fputs("\r\033[K", stream_);
    if (ok && item_lines_) {
      std::fprintf(stream_, "%s\n",
                   FormatTransferSummary(name_, done_, clock_->NowMicros() - started_us_,
                                         CurrentWidth() - 1)
                       .c_str());
    }
    std::fflush(stream_);
  }
  drawn_ = false;
}

int64_t ProgressReporter::elapsed_us() const {
  return first_started_us_ < 0 ? 0 : clock_->NowMicros() - first_started_us_;
}

size_t ProgressReporter::CurrentWidth() const {
  size_t width = width_source_ ? width_source_() : width_;
  return std::max<size_t>(width, 2);
}

void ProgressReporter::Draw(bool force) {
  if (stream_ == nullptr) return;
  int64_t now = clock_->NowMicros();
  const size_t width = CurrentWidth();
  // A few redraws a second are enough to read and cheap on a slow terminal;
  // a resized terminal gets its bar at once.
  if (!force && width == drawn_width_ && drawn_us_ >= 0 && now - drawn_us_ < 200'000 &&
      done_ < total_)
    return;
  drawn_us_ = now;
  drawn_width_ = width;
  // One column stays free: a full last column wraps on many terminals.
  std::string line = FormatProgress(name_, done_, total_, now - started_us_,
                                    retried_now_ - std::min(retried_now_, retried_at_begin_),
                                    width - 1);
  std::fprintf(stream_, "\r%s\033[K", line.c_str());
  std::fflush(stream_);
  drawn_ = true;
}

