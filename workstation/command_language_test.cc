#include "workstation/command_language.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(CommandWords, SplitOnSemicolonsAndKeepBackslashes) {
  std::vector<std::vector<std::string>> commands;
  std::string error;
  ASSERT_TRUE(SplitCommandLine("cd GAMES\\SAVES; get 'my file.txt' \"\"", &commands, &error));
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{
                          {"cd", "GAMES\\SAVES"}, {"get", "my file.txt", ""}}));
  ASSERT_TRUE(SplitCommandLine("  ;; ", &commands, &error));
  EXPECT_TRUE(commands.empty());
  EXPECT_FALSE(SplitCommandLine("get 'open", &commands, &error));
  EXPECT_EQ(error, "unclosed '");

  using Commands = std::vector<std::vector<std::string>>;
  const std::pair<std::vector<std::string>, Commands> cases[] = {
      // A command word starts the next command once the one before is whole.
      {{"ls", "pwd", "quit"}, {{"ls"}, {"pwd"}, {"quit"}}},
      {{"cd", "GAMES", "get", "-r", "SAVES", "back"}, {{"cd", "GAMES"}, {"get", "-r", "SAVES", "back"}}},
      {{"get", "rm"}, {{"get", "rm"}}},  // a file named rm
      {{"help", "get", "ls"}, {{"help", "get"}, {"ls"}}},
      // Quoted whole commands, and names with blanks.
      {{"ls", "get -r GAMES", "quit"}, {{"ls"}, {"get", "-r", "GAMES"}, {"quit"}}},
      {{"put", "Read Me.txt"}, {{"put", "Read Me.txt"}}},
      {{"ls; cd A"}, {{"ls"}, {"cd", "A"}}},
      // A word ';' ends a command.
      {{"cd", "A B", ";", "pwd"}, {{"cd", "A B"}, {"pwd"}}},
      {{"get", "X", ";", "ls"}, {{"get", "X"}, {"ls"}}},
      {{"ls;", "rm", "X;", "pwd"}, {{"ls"}, {"rm", "X"}, {"pwd"}}},
  };
  for (const auto& [words, grouped] : cases) EXPECT_EQ(GroupCommandWords(words), grouped);
}

TEST(ParseWsCommand, ReadsFlagsAndChecksArguments) {
  WsCommand c;
  std::string error;
  ASSERT_TRUE(ParseWsCommand({"put", "-r", "--text", "--protect", "tree", "TREE"}, &c, &error));
  EXPECT_EQ(c.kind, WsCommandKind::kPut);
  EXPECT_TRUE(c.recursive && c.text && c.protect);
  EXPECT_EQ(c.args, (std::vector<std::string>{"tree", "TREE"}));
  // After the first name, a word starting with '-' is a name.
  ASSERT_TRUE(ParseWsCommand({"get", "A", "-r"}, &c, &error));
  EXPECT_FALSE(c.recursive);
  EXPECT_EQ(c.args, (std::vector<std::string>{"A", "-r"}));
  ASSERT_TRUE(ParseWsCommand({"rm", "--", "-X-"}, &c, &error));
  EXPECT_EQ(c.args, std::vector<std::string>{"-X-"});

  struct Bad {
    std::vector<std::string> words;
    const char* error;
  };
  const Bad bad[] = {
      {{"fetch", "X"}, "unknown command 'fetch' (try help)"},
      {{"ls", "SUB", "MORE"}, "usage: ls [-l] [PATH|PATTERN]"},
      {{"ls", "-lt"}, "ls: -t cannot be had: the listing comes in Glimbrel's order"},
      {{"ls", "-x"}, "ls: unknown option '-x' (usage: ls [-l] [PATH|PATTERN])"},
      {{"cd", "A", "B"}, "usage: cd [PATH]"},
      {{"get"}, "usage: get [-r] [-p] NAME [LOCAL]"},
      {{"get", "A", "B", "C"}, "usage: get [-r] [-p] NAME [LOCAL]"},
      {{"get", "--text", "A"}, "get: unknown option '--text' (usage: get [-r] [-p] NAME [LOCAL])"},
      {{"mget"}, "usage: mget [-p] NAME..."},
      {{"shutdown", "now"}, "usage: shutdown"},
      {{"put", "-x", "a"}, "put: unknown option '-x' (usage: put [-r] [--text] [--protect] LOCAL [NAME])"},
      {{"mkdir", ""}, "mkdir: empty name (usage: mkdir NAME)"},
      {{"quit", "now"}, "usage: quit"},
      {{"help", "nothing"}, "help: no command 'nothing'"},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(ParseWsCommand(b.words, &c, &error));
    EXPECT_EQ(error, b.error);
  }
}

TEST(CommandWords, BangHandsTheRestOfTheLineToTheShell) {
  std::vector<std::vector<std::string>> commands;
  std::string error;
  ASSERT_TRUE(SplitCommandLine("!ls -l; echo 'x'", &commands, &error));
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"!", "ls -l; echo 'x'"}}));
  ASSERT_TRUE(SplitCommandLine("pwd; !date", &commands, &error));
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"pwd"}, {"!", "date"}}));
  ASSERT_TRUE(SplitCommandLine("!", &commands, &error));
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"!"}}));
  WsCommand c;
  ASSERT_TRUE(ParseWsCommand({"lls", "-la", "--", "x"}, &c, &error)) << error;
  EXPECT_EQ(c.args, (std::vector<std::string>{"-la", "--", "x"}));  // for ls to read
  ASSERT_TRUE(ParseWsCommand({"get", "-p", "*.TXT", "in"}, &c, &error)) << error;
  EXPECT_TRUE(c.preserve);
}

TEST(CommandWords, LlsHandsItsArgumentsToTheShellAsTyped) {
  using Commands = std::vector<std::vector<std::string>>;
  const std::pair<const char*, Commands> cases[] = {
      {"lls -l 'a b'*.txt ; pwd", {{"lls", "-l 'a b'*.txt"}, {"pwd"}}},
      {"lls \"x;y\"", {{"lls", "\"x;y\""}}},
      {"lls", {{"lls"}}},
      {"lls;ls", {{"lls"}, {"ls"}}},
      {"llsx a", {{"llsx", "a"}}},
  };
  for (const auto& [line, commands] : cases) {
    Commands got;
    std::string error;
    ASSERT_TRUE(SplitCommandLine(line, &got, &error)) << line;
    EXPECT_EQ(got, commands) << line;
  }
}

}  // namespace
