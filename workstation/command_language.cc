#include "workstation/command_language.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

struct CommandSpec {
  const char* name;
  WsCommandKind kind;
  const char* flags;  // the flags it takes, blank-separated
  size_t min_args;
  size_t max_args;
  const char* usage;
  const char* summary;
};

constexpr size_t kAnyCount = 1000;

const CommandSpec kCommands[] = {
    {"ls", WsCommandKind::kLs, "-l", 0, 1, "ls [-l] [PATH|PATTERN]",
     "list the remote directory, or\n"
     "another one, or the names a DOS\n"
     "pattern matches (ls GAMES\\*.SAV);\n"
     "the listing is always long"},
    {"cd", WsCommandKind::kCd, "", 0, 1, "cd [PATH]",
     "change the remote directory,\n"
     "and the drive with cd D:\n"
     "(without PATH: back to where the\n"
     "session started)"},
    {"pwd", WsCommandKind::kPwd, "", 0, 0, "pwd", "show the remote current directory"},
    {"get", WsCommandKind::kGet, "-r -p", 1, 2, "get [-r] [-p] NAME [LOCAL]",
     "fetch a file (-r: a whole tree;\n"
     "-p: with its listed date); a DOS\n"
     "pattern fetches each file it\n"
     "matches, into the folder LOCAL"},
    {"mget", WsCommandKind::kMget, "-p", 1, kAnyCount, "mget [-p] NAME...",
     "fetch each file named or matched"},
    {"put", WsCommandKind::kPut, "-r --text --protect", 1, 2,
     "put [-r] [--text] [--protect] LOCAL [NAME]",
     "store a file (-r: a whole tree);\n"
     "--text: LF becomes CR LF;\n"
     "--protect: replace no remote file\n"
     "LOCAL may be a pattern (*.txt)"},
    {"mput", WsCommandKind::kMput, "--text --protect", 1, kAnyCount,
     "mput [--text] [--protect] LOCAL...",
     "store each local file named or\n"
     "matched"},
    {"mkdir", WsCommandKind::kMkdir, "", 1, 1, "mkdir NAME", "make a remote directory"},
    {"rmdir", WsCommandKind::kRmdir, "", 1, 1, "rmdir NAME",
     "remove an empty remote directory"},
    {"rm", WsCommandKind::kRm, "", 1, kAnyCount, "rm NAME...",
     "delete remote files, each named\n"
     "or matched by a DOS pattern"},
    {"lcd", WsCommandKind::kLcd, "", 0, 1, "lcd [DIR]",
     "change the local directory\n"
     "(without DIR: home)"},
    {"lls", WsCommandKind::kLls, "*", 0, kAnyCount, "lls [ARGUMENT]...",
     "list local files: ls ARGUMENTs\n"
     "through the local shell"},
    {"lpwd", WsCommandKind::kLpwd, "", 0, 0, "lpwd", "show the local current directory"},
    {"!", WsCommandKind::kLocalShell, "", 0, 1, "!COMMAND",
     "run COMMAND in a local shell\n"
     "(! alone: a shell)"},
    {"exit", WsCommandKind::kExit, "", 0, 0, "exit", "leave; Glimbrel goes on serving"},
    {"bye", WsCommandKind::kExit, "", 0, 0, "bye", "the same as exit"},
    {"quit", WsCommandKind::kExit, "", 0, 0, "quit", "the same as exit"},
    {"shutdown", WsCommandKind::kShutdown, "", 0, 0, "shutdown",
     "end Glimbrel on the PC and leave"},
    {"help", WsCommandKind::kHelp, "", 0, 1, "help [COMMAND]", "show this text"},
    {"?", WsCommandKind::kHelp, "", 0, 1, "? [COMMAND]", "the same as help"},
};

const CommandSpec* FindCommand(const std::string& name) {
  for (const CommandSpec& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

bool TakesFlag(const CommandSpec& spec, const std::string& flag) {
  if (std::strcmp(spec.flags, "*") == 0) return true;  // handed on (lls)
  std::string flags = std::string(" ") + spec.flags + " ";
  return flags.find(" " + flag + " ") != std::string::npos;
}

// ls takes the flags sftp users type: Glimbrel's listing is already long
// (-l), whole (-a, -f), with sizes in bytes and no owners (-h, -n), one entry
// a line (-1). It comes in Glimbrel's order: a sort asked for is refused
// rather than ignored.
bool ReadListingFlags(const std::string& word, std::string* error) {
  for (size_t i = 1; i < word.size(); ++i) {
    const char flag = word[i];
    if (std::strchr("lafhn1", flag) != nullptr) continue;
    if (std::strchr("rSt", flag) != nullptr) {
      *error = std::string("ls: -") + flag +
               " cannot be had: the listing comes in Glimbrel's order";
    } else {
      *error = "ls: unknown option '" + word + "' (usage: ls [-l] [PATH|PATTERN])";
    }
    return false;
  }
  return true;
}

// |text| with every line after the first moved right by |indent| blanks.
std::string IndentFollowingLines(std::string text, size_t indent) {
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += indent + 1) {
    text.insert(at + 1, std::string(indent, ' '));
  }
  return text;
}

}  // namespace

bool SplitCommandLine(const std::string& line,
                      std::vector<std::vector<std::string>>* commands,
                      std::string* error) {
  commands->clear();
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  auto end_word = [&] {
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
  };
  auto end_command = [&] {
    end_word();
    if (!words.empty()) commands->push_back(std::move(words));
    words.clear();
  };
  for (size_t at = 0; at < line.size(); ++at) {
    const char ch = line[at];
    // "!COMMAND": the rest of the line, ';' and all, is for the local shell.
    if (!quote && !in_word && words.empty() && ch == '!') {
      std::string rest = line.substr(at + 1);
      size_t first = rest.find_first_not_of(" \t");
      words.push_back("!");
      if (first != std::string::npos) words.push_back(rest.substr(first));
      break;
    }
    // "lls ARGUMENTS": the arguments go to the local shell as typed (its
    // patterns and quotes), up to a ';' outside quotes.
    if (!quote && !in_word && words.empty() && line.compare(at, 3, "lls") == 0 &&
        (at + 3 == line.size() || std::strchr(" \t;", line[at + 3]) != nullptr)) {
      size_t end = at + 3;
      for (char q = 0; end < line.size() && (q || line[end] != ';'); ++end) {
        if (q ? line[end] == q : line[end] == '\'' || line[end] == '"') q = q ? 0 : line[end];
      }
      words.push_back("lls");
      const std::string text = line.substr(at + 3, end - at - 3);
      const size_t first = text.find_first_not_of(" \t");
      if (first != std::string::npos) {
        words.push_back(text.substr(first, text.find_last_not_of(" \t") - first + 1));
      }
      at = end;
      end_command();
      continue;
    }
    if (quote) {
      if (ch == quote) {
        quote = 0;
      } else {
        word.push_back(ch);
      }
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
      in_word = true;  // "" is an empty word
    } else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      end_word();
    } else if (ch == ';') {
      end_command();
    } else {
      word.push_back(ch);
      in_word = true;
    }
  }
  if (quote) {
    *error = std::string("unclosed ") + quote;
    commands->clear();
    return false;
  }
  end_command();
  return true;
}

std::vector<std::vector<std::string>> GroupCommandWords(
    const std::vector<std::string>& words) {
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> current;
  auto flush = [&] {
    if (!current.empty()) commands.push_back(std::move(current));
    current.clear();
  };
  // Whether the command being gathered has the names it needs, so that a
  // command word after it starts the next command.
  auto complete = [&] {
    const CommandSpec* spec = FindCommand(current[0]);
    if (spec == nullptr) return true;
    size_t names = 0;
    for (size_t i = 1; i < current.size(); ++i) {
      if (current[i].size() < 2 || current[i][0] != '-') ++names;
    }
    // "help get" asks about get.
    if (spec->kind == WsCommandKind::kHelp) return names >= 1;
    return names >= spec->min_args;
  };
  for (const std::string& w : words) {
    // One argument holding a whole command, quoted for the shell:
    // "get -r GAMES". A name with blanks ("Read Me.txt") stays a name.
    if (w.find_first_of(" \t;") != std::string::npos) {
      std::vector<std::vector<std::string>> inner;
      std::string error;
      if (SplitCommandLine(w, &inner, &error) && !inner.empty() &&
          FindCommand(inner[0][0]) != nullptr) {
        flush();
        for (auto& c : inner) commands.push_back(std::move(c));
        continue;
      }
    }
    if (w == ";") {
      flush();
      continue;
    }
    // "X;" ends its command too.
    const bool ends = w.size() > 1 && w.back() == ';';
    const std::string word = ends ? w.substr(0, w.size() - 1) : w;
    if (!current.empty() && FindCommand(word) != nullptr && complete()) flush();
    current.push_back(word);
    if (ends) flush();
  }
  flush();
  return commands;
}

bool ParseWsCommand(const std::vector<std::string>& words, WsCommand* command,
                    std::string* error) {
  if (words.empty()) {
    *error = "empty command";
    return false;
  }
  const CommandSpec* spec = FindCommand(words[0]);
  if (spec == nullptr) {
    *error = "unknown command '" + words[0] + "' (try help)";
    return false;
  }
  WsCommand c;
  c.kind = spec->kind;
  c.display = Join(words);
  bool flags_done = false;
  const bool hands_on = std::strcmp(spec->flags, "*") == 0;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (hands_on) {
      c.args.push_back(w);  // ls reads its own options
    } else if (!flags_done && w == "--") {
      flags_done = true;
    } else if (!flags_done && w.size() > 1 && w[0] == '-') {
      if (c.kind == WsCommandKind::kLs && !ReadListingFlags(w, error)) return false;
      if (c.kind == WsCommandKind::kLs) continue;
      if (!TakesFlag(*spec, w)) {
        *error = std::string(spec->name) + ": unknown option '" + w +
                 "' (usage: " + spec->usage + ")";
        return false;
      }
      if (w == "-r") c.recursive = true;
      if (w == "--text") c.text = true;
      if (w == "--protect") c.protect = true;
      if (w == "-p") c.preserve = true;
    } else {
      flags_done = true;
      c.args.push_back(w);
    }
  }
  if (c.args.size() < spec->min_args || c.args.size() > spec->max_args) {
    *error = std::string("usage: ") + spec->usage;
    return false;
  }
  for (const std::string& a : c.args) {
    if (a.empty()) {
      *error = std::string(spec->name) + ": empty name (usage: " + spec->usage + ")";
      return false;
    }
  }
  if (c.kind == WsCommandKind::kHelp && !c.args.empty() && !FindCommand(c.args[0])) {
    *error = "help: no command '" + c.args[0] + "'";
    return false;
  }
  *command = std::move(c);
  return true;
}

const char* WsCommandHelpText() {
  static const std::string text = [] {
    std::string t = "Commands (remote names are DOS paths on Glimbrel's drives):\n";
    const size_t column = 46;
    for (const CommandSpec& c : kCommands) {
      std::string usage = std::string("  ") + c.usage;
      usage.resize(std::max(usage.size() + 2, column), ' ');
      t += usage + IndentFollowingLines(c.summary, column) + "\n";
    }
    t += "Separate several commands on one line with ';'. exit, bye, quit and\n"
         "Ctrl-D leave and keep Glimbrel serving; shutdown ends it. Ctrl-C stops\n"
         "the command running and comes back to the prompt. Tab completes command\n"
         "and remote names.\n";
    return t;
  }();
  return text.c_str();
}

std::string CommandUsageText(const std::string& name) {
  const CommandSpec* spec = FindCommand(name);
  return std::string("usage: ") + spec->usage + "\n  " + IndentFollowingLines(spec->summary, 2) +
         "\n";
}
