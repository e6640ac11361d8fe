// glimbrel-ws's command language: the commands, their flags and arguments,
// how a typed line and the program's arguments split into commands, and the
// help text.
#pragma once

#include <string>
#include <vector>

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
// One command's usage and summary, for "help COMMAND" (|name| is known).
std::string CommandUsageText(const std::string& name);

