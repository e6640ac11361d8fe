// A glimbrel-ws session: a connected workstation, where its output goes, and
// the commands run over it with their messages. The commands of several
// names live in shell_commands.cc, the local ones in local_commands.cc, the
// set-up in connection.cc and the messages in messages.cc.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "wire/wire_format.h"
#include "workstation/command_language.h"
#include "workstation/local_files.h"
#include "workstation/peer.h"
#include "workstation/ws_options.h"

// Exit statuses.
constexpr int kWsExitOk = 0;
constexpr int kWsExitFailed = 1;  // a command was refused or failed
constexpr int kWsExitUsage = 2;   // bad options or a malformed command
constexpr int kWsExitInterrupted = 130;  // Ctrl-C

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
  GivenSettings asked;       // the link settings given as options
  int wait_seconds = 30;     // --wait
  bool on_terminal = false;  // |err| is a terminal: redraw lines in place
  // The width of |err| now (it may change while a bar is drawn); empty:
  // |progress_width|.
  std::function<size_t()> width;
  // True once the user pressed Ctrl-C; empty in one-shot runs (a break
  // ends them at once).
  std::function<bool()> interrupted;
  RemoteDirCache remote_dir;
  // The remote current directory when the session began (ISO-8859-1),
  // learnt when it connected; empty when that failed.
  std::string start_dir;
};

// session.cc: runs one command; messages go to the session's streams. Returns an exit
// status: kWsExitOk, or kWsExitFailed with one line on |err| saying why.
int RunWsCommand(WsSession& session, const WsCommand& command);
// connection.cc: connects (parameter exchange and negotiation, or a running session) and
// notes the agreed speed and the remote directory. Returns kWsExitOk or
// kWsExitFailed.
int ConnectWs(WsSession& session);
// Makes the link's waits end when the session's |interrupted| says so.
void WatchForInterrupt(WsSession& session);

// What a command of several transfers moved.
struct TransferTally {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
// messages.cc. "COMMAND: message" on |err|; kWsExitFailed.
int ReportFailure(WsSession& s, const WsCommand& c, const std::string& message);
// kWsExitOk, or the failure told as ReportFailure does, with the refusal's
// likely reasons.
int ReportResult(WsSession& s, const WsCommand& c, const WsResult& r);
void ShowNote(WsSession& s, const std::string& text);
// "1 file, 30000 bytes".
std::string CountText(uint64_t files, uint64_t bytes);
std::string TallyText(const TransferTally& tally);
// session.cc: one fetch (get NAME [LOCAL]) and one store (put LOCAL [NAME]) with their
// progress and note; |tally| (may be null) counts what moved.
int FetchOne(WsSession& s, const WsCommand& c, const std::string& remote,
             const std::string& local, TransferTally* tally);
int StoreOne(WsSession& s, const WsCommand& c, const std::string& local,
             const std::string& name, TransferTally* tally);
// shell_commands.cc: ls [PATH|PATTERN]; get and mget with patterns; put and
// mput with local patterns; rm with patterns; the listed date for get -p.
int RunRemoteListing(WsSession& s, const WsCommand& c);
int RunFetchCommand(WsSession& s, const WsCommand& c);
int RunStoreCommand(WsSession& s, const WsCommand& c);
// rm NAME...: each name, or each file a DOS pattern matches.
int RunRemoveCommand(WsSession& s, const WsCommand& c);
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

// session.cc: where a fetched item goes on this machine: |local| when given (inside it
// when it is a directory), else the last component of |remote| in the
// current folder. False with |error| when no safe name is left.
bool LocalTargetFor(const std::string& remote, const std::string& local,
                    std::string* target, std::string* error);
// The name a stored item gets on the line: |name| when given, else the last
// component of |local|; in ISO-8859-1. False with |error| when it cannot go.
bool WireNameFor(const std::string& local, const std::string& name,
                 std::string* wire, std::string* error);

