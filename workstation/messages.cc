// The session's messages: a failure after the command it ends, with a
// refusal's likely reasons; the notes; the counts of what moved. Every line
// goes through TerminalSafe, as messages quote names from the far end.
#include <string>

#include "wire/protocol.h"
#include "workstation/far_end_text.h"
#include "workstation/session.h"

namespace {

// The protocol carries one refusal byte; the command it answers says what
// the likely reasons are.
std::string RefusalWithReasons(const WsCommand& c, uint8_t refusal) {
  const char* why = "";
  switch (refusal) {
    case kRefuseCannotDelete:
      why = "no such file, the file is read-only, or it is a directory (use rmdir)";
      break;
    case kRefuseCannotRemoveDir:
      why = "no such directory, it is not empty, or it is the current one";
      break;
    case kRefuseCannotMakeDir:
      why = "the name exists already, is no valid DOS name, or the parent is missing";
      break;
    case kRefuseCannotEnterDir:
      why = c.kind == WsCommandKind::kCd || c.kind == WsCommandKind::kLs
                ? "no such directory or drive, or it is a file"
                : "a directory of the tree cannot be entered";
      break;
    case kRefuseFileNotFound:
      why = "not in the remote directory, or it cannot be opened";
      break;
    case kRefuseCannotCreate:
      why = "no valid DOS name, a read-only file or directory of that name, or the disk is "
            "full or write-protected";
      break;
    case kRefuseFileProtected:
      why = "put without --protect replaces it";
      break;
    default:
      return RefusalMessage(refusal);
  }
  return RefusalMessage(refusal) + " (" + why + ")";
}

}  // namespace

int ReportFailure(WsSession& s, const WsCommand& c, const std::string& message) {
  std::fprintf(s.err, "%s\n", TerminalSafe(c.display + ": " + message).c_str());
  return kWsExitFailed;
}

int ReportResult(WsSession& s, const WsCommand& c, const WsResult& r) {
  if (r.ok()) return kWsExitOk;
  // Glimbrel may have been started again: the next command looks for it.
  if (r.code == WsCode::kNotResponding && !s.ws->stopped) s.relink = true;
  if (s.ws->gone) return ReportFailure(s, c, "serial line has gone away");
  if (s.ws->stopped) return ReportFailure(s, c, "interrupted");
  if (r.code == WsCode::kRefused) return ReportFailure(s, c, RefusalWithReasons(c, r.refusal));
  return ReportFailure(s, c, r.message);
}

void ShowNote(WsSession& s, const std::string& text) {
  if (!s.quiet) std::fprintf(s.err, "%s\n", TerminalSafe(text).c_str());
}

std::string CountText(uint64_t files, uint64_t bytes) {
  return std::to_string(files) + (files == 1 ? " file, " : " files, ") +
         std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string TallyText(const TransferTally& tally) {
  return CountText(tally.files, tally.bytes);
}
