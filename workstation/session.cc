#include "workstation/session.h"

#include <memory>
#include <string>

#include "workstation/far_end_text.h"
#include "workstation/local_files.h"
#include "workstation/progress.h"
#include "workstation/remote_commands.h"

namespace {

// A remote name as the user typed it (UTF-8) in the line's ISO-8859-1.
bool ToWire(const std::string& typed, std::string* wire, std::string* error) {
  if (!Utf8ToLatin1(typed, wire)) {
    *error = "'" + typed + "' has characters the line cannot carry (ISO-8859-1 only)";
    return false;
  }
  return true;
}

int RunCd(WsSession& s, const WsCommand& c, const std::string& path) {
  std::string wire, error, current;
  if (!ToWire(path, &wire, &error)) return ReportFailure(s, c, error);
  WsResult r = ChangeRemoteDirectory(*s.ws, wire, &current);
  if (path != ".") s.remote_dir.known = false;
  // The current directory comes back even when the change was refused.
  if (!current.empty()) std::fprintf(s.out, "%s\n", TerminalSafe(Latin1ToUtf8(current)).c_str());
  if (!r.ok()) return ReportResult(s, c, r);
  return kWsExitOk;
}

// What a get or put came to: "(1 file, 30000 bytes): 29.3 KiB in 2.6 s,
// 11.3 KiB/s".
std::string Figures(const ProgressReporter& progress) {
  std::string text = "(";
  text += CountText(progress.files(), progress.bytes());
  text += "): ";
  return text + TransferFigures(progress.bytes(), progress.elapsed_us());
}

// A single file's note is its only line; a tree's files get a line each.
std::unique_ptr<ProgressReporter> NewProgress(WsSession& s, const WsCommand& c) {
  auto progress = std::make_unique<ProgressReporter>(
      s.ws->clock, s.progress ? s.err : nullptr, s.progress_width, s.ws->retried_blocks);
  if (s.width) progress->SetWidthSource(s.width);
  progress->SetItemLines(c.recursive);
  return progress;
}

int RunNamed(WsSession& s, const WsCommand& c,
             WsResult (*run)(Workstation&, const std::string&)) {
  std::string wire, error;
  if (!ToWire(c.args[0], &wire, &error)) return ReportFailure(s, c, error);
  s.remote_dir.known = false;
  WsResult r = run(*s.ws, wire);
  if (!r.ok()) return ReportResult(s, c, r);
  return kWsExitOk;
}

}  // namespace

int FetchOne(WsSession& s, const WsCommand& c, const std::string& remote,
             const std::string& local, TransferTally* tally) {
  std::string wire, target, error;
  if (!ToWire(remote, &wire, &error)) return ReportFailure(s, c, error);
  if (!LocalTargetFor(remote, local, &target, &error)) return ReportFailure(s, c, error);
  std::unique_ptr<ProgressReporter> progress = NewProgress(s, c);
  s.ws->observer = progress.get();
  std::vector<FetchedItem> fetched;
  WsResult r = FetchFromRemote(*s.ws, wire, target, c.recursive, &fetched);
  s.ws->observer = nullptr;
  if (tally) {
    tally->files += progress->files();
    tally->bytes += progress->bytes();
  }
  if (!r.ok()) return ReportResult(s, c, r);
  if (c.preserve && !GiveListedDates(s, fetched, &error)) {
    return ReportFailure(s, c, error);
  }
  ShowNote(s, "fetched '" + remote + "' to '" + target + "' " + Figures(*progress));
  return kWsExitOk;
}

int StoreOne(WsSession& s, const WsCommand& c, const std::string& local,
             const std::string& name, TransferTally* tally) {
  std::string wire, error;
  if (!WireNameFor(local, name, &wire, &error)) return ReportFailure(s, c, error);
  LocalNode node;
  if (!ScanLocal(local, wire, c.recursive, &node, &error)) return ReportFailure(s, c, error);
  std::unique_ptr<ProgressReporter> progress = NewProgress(s, c);
  s.ws->observer = progress.get();
  s.remote_dir.known = false;
  WsResult r = StoreToRemote(*s.ws, node, c.text, c.protect);
  s.ws->observer = nullptr;
  if (tally) {
    tally->files += progress->files();
    tally->bytes += progress->bytes();
  }
  if (!r.ok()) {
    int status = ReportResult(s, c, r);
    // The protocol cannot take a file back: the user is told what is there.
    if (progress->unfinished()) {
      ReportFailure(s, c, "the remote file '" + progress->current_name() + "' is incomplete: " +
                     std::to_string(progress->current_done()) + " of " +
                     std::to_string(progress->current_total()) +
                     " bytes arrived (put it again, or remove it with rm)");
    }
    return status;
  }
  ShowNote(s, "stored '" + local + "' as '" + Latin1ToUtf8(wire) + "' " + Figures(*progress));
  return kWsExitOk;
}

bool LocalTargetFor(const std::string& remote, const std::string& local,
                    std::string* target, std::string* error) {
  std::string base = RemoteBaseName(remote);
  bool base_ok = !base.empty() && base != "." && base != ".." &&
                 base.find_first_of("*?") == std::string::npos;
  if (!local.empty() && !IsDirectory(local)) {
    *target = local;
    return true;
  }
  // No local file is made under a name that would act on a terminal when
  // listed; a mapped name could meet another file's.
  if (base_ok && HasControlCharacters(base)) {
    *error = "the remote name '" + TerminalSafe(base) +
             "' has control characters, which no local file name gets: give a local name "
             "(get NAME LOCAL)";
    return false;
  }
  if (!base_ok) {
    *error = "cannot make a local name from '" + remote + "': give one (get NAME LOCAL)";
    return false;
  }
  *target = local.empty() ? base : JoinPath(local, base);
  return true;
}

bool WireNameFor(const std::string& local, const std::string& name,
                 std::string* wire, std::string* error) {
  std::string chosen = name.empty() ? LocalBaseName(local) : name;
  if (chosen.empty() || chosen == "/" || chosen == "." || chosen == "..") {
    *error = "cannot make a remote name from '" + local + "': give one (put LOCAL NAME)";
    return false;
  }
  if (!Utf8ToLatin1(chosen, wire)) {
    *error = "'" + chosen + "' has characters the line cannot carry (ISO-8859-1 only): "
             "give a remote name (put LOCAL NAME)";
    return false;
  }
  if (wire->size() > 255) {
    *error = "the remote name '" + chosen + "' is longer than 255 bytes";
    return false;
  }
  return true;
}

int RunWsCommand(WsSession& s, const WsCommand& c) {
  // Commands that need no link.
  switch (c.kind) {
    case WsCommandKind::kHelp:
      std::fputs(c.args.empty() ? WsCommandHelpText() : CommandUsageText(c.args[0]).c_str(),
                 s.out);
      return kWsExitOk;
    case WsCommandKind::kExit:
      s.leave = true;
      return kWsExitOk;
    case WsCommandKind::kLcd:
    case WsCommandKind::kLls:
    case WsCommandKind::kLpwd:
    case WsCommandKind::kLocalShell:
      return RunLocalCommand(s, c);
    default:
      break;
  }
  if (s.quit_sent) {
    return ReportFailure(s, c, "Glimbrel has quit; nothing more can be done on this link");
  }
  if (s.relink) {
    if (ConnectWs(s) != kWsExitOk) return kWsExitFailed;
    s.relink = false;
  }
  switch (c.kind) {
    case WsCommandKind::kLs:
      return RunRemoteListing(s, c);
    case WsCommandKind::kCd:
      if (!c.args.empty()) return RunCd(s, c, c.args[0]);
      // cd alone: back to where the session started.
      if (s.start_dir.empty()) {
        return ReportFailure(s, c, "where the session started is not known: give a PATH");
      }
      return RunCd(s, c, Latin1ToUtf8(s.start_dir));
    case WsCommandKind::kPwd:
      return RunCd(s, c, ".");
    case WsCommandKind::kGet:
    case WsCommandKind::kMget:
      return RunFetchCommand(s, c);
    case WsCommandKind::kPut:
    case WsCommandKind::kMput:
      return RunStoreCommand(s, c);
    case WsCommandKind::kMkdir:
      return RunNamed(s, c, MakeRemoteDirectory);
    case WsCommandKind::kRmdir:
      return RunNamed(s, c, RemoveRemoteDirectory);
    case WsCommandKind::kRm:
      return RunRemoveCommand(s, c);
    case WsCommandKind::kShutdown: {
      WsResult r = QuitRemote(*s.ws);
      if (!r.ok()) return ReportResult(s, c, r);
      s.quit_sent = true;
      s.leave = true;
      ShowNote(s, "Glimbrel has quit");
      return kWsExitOk;
    }
    default:
      break;
  }
  return kWsExitFailed;
}
