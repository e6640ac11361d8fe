#include "workstation/completion.h"

#include <cstring>

#include "workstation/far_end_text.h"
#include "workstation/local_files.h"

namespace {

const char* const kCommandWords[] = {"ls",   "cd",    "pwd",  "get",  "mget", "put",
                                     "mput", "mkdir", "rmdir", "rm",  "lcd",  "lls",
                                     "lpwd", "exit",  "bye",  "quit", "shutdown", "help"};

// The words of |line| before |end|, in the command that |end| is in.
std::vector<std::string> WordsBefore(const std::string& line, size_t end) {
  std::vector<std::string> commands_words;
  std::string word;
  char quote = 0;
  for (size_t i = 0; i < end && i < line.size(); ++i) {
    const char ch = line[i];
    if (quote) {
      if (ch == quote) quote = 0; else word.push_back(ch);
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == ' ' || ch == '\t') {
      if (!word.empty()) commands_words.push_back(word);
      word.clear();
    } else if (ch == ';') {
      commands_words.clear();
      word.clear();
    } else {
      word.push_back(ch);
    }
  }
  if (!word.empty()) commands_words.push_back(word);
  return commands_words;
}

}  // namespace

CompletionKind CompletionKindAt(const std::string& line, size_t word_start) {
  std::vector<std::string> words = WordsBefore(line, word_start);
  if (words.empty()) return CompletionKind::kCommand;
  const std::string& command = words[0];
  if (command[0] == '!') return CompletionKind::kLocalName;
  size_t names = 0;  // names typed before this word
  for (size_t i = 1; i < words.size(); ++i) names += words[i][0] != '-';
  if (command == "cd" || command == "rmdir") return CompletionKind::kRemoteDir;
  if (command == "ls" || command == "rm" || command == "mget") return CompletionKind::kRemoteName;
  if (command == "get") return names == 0 ? CompletionKind::kRemoteName : CompletionKind::kLocalName;
  if (command == "put") return names == 0 ? CompletionKind::kLocalName : CompletionKind::kRemoteName;
  if (command == "mput" || command == "lcd" || command == "lls") return CompletionKind::kLocalName;
  if (command == "help") return CompletionKind::kCommand;
  return CompletionKind::kNothing;
}

std::vector<std::string> CompleteCommand(const std::string& prefix) {
  std::vector<std::string> found;
  for (const char* word : kCommandWords) {
    if (std::strncmp(word, prefix.c_str(), prefix.size()) == 0) found.push_back(word);
  }
  return found;
}

std::string RemoteDirOfPrefix(const std::string& prefix) {
  size_t cut = prefix.find_last_of("\\:");
  if (cut == std::string::npos) return "";
  const bool keep = prefix[cut] == ':' || cut == 0 || prefix[cut - 1] == ':';
  return prefix.substr(0, keep ? cut + 1 : cut);
}

std::vector<std::string> CompleteRemoteName(const std::string& prefix, bool directories_only,
                                            const std::vector<ListingEntry>& entries) {
  size_t cut = prefix.find_last_of("\\:");
  const std::string head = cut == std::string::npos ? "" : prefix.substr(0, cut + 1);
  const std::string start = cut == std::string::npos ? prefix : prefix.substr(cut + 1);
  std::vector<std::string> found;
  for (const ListingEntry& e : entries) {
    if (directories_only && !e.is_dir) continue;
    const std::string name = Latin1ToUtf8(e.name);
    // The editor would show a control character raw in its list.
    if (HasControlCharacters(name)) continue;
    // DOS names do not care for case: "sa" finds SAVE.DAT.
    if (name.size() < start.size() || !EqualsIgnoringCase(name.substr(0, start.size()), start)) {
      continue;
    }
    found.push_back(head + name + (e.is_dir ? "\\" : ""));
  }
  return found;
}
