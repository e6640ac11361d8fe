// glimbrel-ws, the workstation end for a person at a Linux terminal: its
// options, its command language, the commands run over a connected peer,
// their messages, and the progress bar. The line editor and the process set-up
// live in ws_main.cc.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "workstation/peer.h"
#include "workstation/remote_commands.h"

// Exit statuses.
constexpr int kWsExitOk = 0;
constexpr int kWsExitFailed = 1;  // a command was refused or failed
constexpr int kWsExitUsage = 2;   // bad options or a malformed command
constexpr int kWsExitInterrupted = 130;  // Ctrl-C

struct WsOptions {
  std::string line;          // --line=DEV
  PeerSettings settings;     // --method, --speed, --timeout, --retries
  bool quiet = false;        // --quiet: no progress bar, no notes
  bool verbose = false;      // --verbose: trace the set-up
  bool help = false;         // --help
  bool version = false;      // --version
  int wait_seconds = 30;     // --wait: how long to look for Glimbrel
  std::vector<std::string> command_words;  // everything after the options
};

// Reads the command line. False with |error| (one line, no newline) on bad
// usage; |options->help| set means: print the help and stop.
bool ParseWsOptions(int argc, const char* const* argv, WsOptions* options,
                    std::string* error);
const char* WsHelpText();
const char* WsVersionText();

// One command of the tool's language.
enum class WsCommandKind {
  kLs, kCd, kPwd, kGet, kPut, kMget, kMput, kMkdir, kRmdir, kRm,
  kLcd, kLls, kLpwd, kLocalShell, kExit, kShutdown, kHelp
};

struct WsCommand {
  WsCommandKind kind = WsCommandKind::kHelp;
  bool recursive = false;  // get -r, put -r
  bool text = false;       // put --text
  bool protect = false;    // put --protect
  bool preserve = false;   // get -p: the listed DOS date and time
  std::vector<std::string> args;
  std::string display;     // the command as typed, for messages
};

// Splits a typed line into words: blanks separate, '...' and "..." group,
// ';' outside quotes ends a command. No backslash escapes: DOS paths use the
// backslash. False with |error| on an unclosed quote.
bool SplitCommandLine(const std::string& line,
                      std::vector<std::vector<std::string>>* commands,
                      std::string* error);
// Groups words from the program's command line into commands: a command
// word begins a new command once the one before has its names; a word ";"
// ends one; a word holding a whole command ("get -r GAMES") is one.
std::vector<std::vector<std::string>> GroupCommandWords(
    const std::vector<std::string>& words);
// Reads one command from its words. False with |error| (naming the command
// and what is wrong) on bad usage.
bool ParseWsCommand(const std::vector<std::string>& words, WsCommand* command,
                    std::string* error);
// The help of the command language (the "help" command).
const char* WsCommandHelpText();

// Where a fetched item goes on this machine: |local| when given (inside it
// when it is a directory), else the last component of |remote| in the
// current folder. False with |error| when no safe name is left.
bool LocalTargetFor(const std::string& remote, const std::string& local,
                    std::string* target, std::string* error);
// The name a stored item gets on the line: |name| when given, else the last
// component of |local|; in ISO-8859-1. False with |error| when it cannot go.
bool WireNameFor(const std::string& local, const std::string& name,
                 std::string* wire, std::string* error);

// One line of the progress bar (no line end), fitted to |width| columns.
std::string FormatProgress(const std::string& name, uint64_t done,
                           uint64_t total, int64_t elapsed_us,
                           uint64_t retried, size_t width);
// Byte counts for people: "512 B", "1.5 KiB", "2.0 MiB".
std::string HumanBytes(uint64_t bytes);
// |name| in at most |columns| characters, a '~' in place of its middle.
std::string ShortenInTheMiddle(const std::string& name, size_t columns);
// What a finished transfer came to: "NAME: 39.1 KiB in 3.4 s, 11.5 KiB/s".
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

  uint64_t files() const { return files_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t retried() const { return retried_total_; }
  // An item was begun and did not end well: how far it got.
  bool unfinished() const { return open_; }
  const std::string& current_name() const { return name_; }
  uint64_t current_done() const { return done_; }
  uint64_t current_total() const { return total_; }

 private:
  void Draw(bool force);
  size_t CurrentWidth() const;
  MonotonicClock* clock_;
  FILE* stream_;
  size_t width_;
  std::function<size_t()> width_source_;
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

// What the session knows of the remote current directory: its listing,
// kept while nothing has changed it, for completion and patterns.
struct RemoteDirCache {
  bool known = false;
  std::vector<ListingEntry> entries;
  std::vector<std::string> lines;  // as they came, one for each entry
};

// A connected workstation and where the command output goes.
struct WsSession {
  Workstation* ws = nullptr;
  FILE* out = stdout;        // listings, directories
  FILE* err = stderr;        // messages, notes, progress
  bool quiet = false;        // no notes
  bool progress = false;     // draw the progress bar on |err|
  size_t progress_width = 80;
  bool quit_sent = false;    // the quit command went out: Glimbrel has ended
  bool relink = false;       // the remote fell silent: find it again first
  bool leave = false;        // exit, bye or quit: end this tool
  std::string device;        // --line, for the set-up messages
  int wait_seconds = 30;     // --wait
  bool on_terminal = false;  // |err| is a terminal: redraw lines in place
  // The width of |err| now (it may change while a bar is drawn); empty:
  // |progress_width|.
  std::function<size_t()> width;
  // True once the user pressed Ctrl-C; empty in one-shot runs (a break
  // ends them at once).
  std::function<bool()> interrupted;
  RemoteDirCache remote_dir;
};

// Runs one command; messages go to the session's streams. Returns an exit
// status: kWsExitOk, or kWsExitFailed with one line on |err| saying why.
int RunWsCommand(WsSession& session, const WsCommand& command);
// Connects (parameter exchange and negotiation, or a running session) and
// notes the agreed speed and the remote directory. Returns kWsExitOk or
// kWsExitFailed.
int ConnectWs(WsSession& session);
// Makes the link's waits end when the session's |interrupted| says so.
void WatchForInterrupt(WsSession& session);

// For the commands of shell_commands.cc and local_commands.cc.
struct TransferTally {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
// "COMMAND: message" on |err|; kWsExitFailed.
int ReportFailure(WsSession& s, const WsCommand& c, const std::string& message);
// kWsExitOk, or the failure told as ReportFailure does, with the refusal's
// likely reasons.
int ReportResult(WsSession& s, const WsCommand& c, const WsResult& r);
void ShowNote(WsSession& s, const std::string& text);
std::string TallyText(const TransferTally& tally);
// One fetch (get NAME [LOCAL]) and one store (put LOCAL [NAME]) with their
// progress and note; |tally| (may be null) counts what moved.
int FetchOne(WsSession& s, const WsCommand& c, const std::string& remote,
             const std::string& local, TransferTally* tally);
int StoreOne(WsSession& s, const WsCommand& c, const std::string& local,
             const std::string& name, TransferTally* tally);
// shell_commands.cc: ls [PATH|PATTERN]; get and mget with patterns; put and
// mput with local patterns; the listed date for get -p.
int RunRemoteListing(WsSession& s, const WsCommand& c);
int RunFetchCommand(WsSession& s, const WsCommand& c);
int RunStoreCommand(WsSession& s, const WsCommand& c);
// Gives each item a fetch wrote the DOS date and time its remote listing
// shows. False with |error| when it cannot.
bool GiveListedDates(WsSession& s, const std::vector<FetchedItem>& fetched,
                     std::string* error);
// The entries of the remote directory |dir| (ISO-8859-1; empty: the current
// one, from the session's cache when it is still current).
// |shown|, when given, gets each entry's line as Glimbrel sent it.
WsResult ListRemoteEntries(WsSession& s, const std::string& dir,
                           std::vector<ListingEntry>* entries,
                           std::vector<std::string>* shown = nullptr);
// local_commands.cc: lcd, lls, lpwd, !COMMAND.
int RunLocalCommand(WsSession& s, const WsCommand& c);
