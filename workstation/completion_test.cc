#include "workstation/completion.h"

#include <gtest/gtest.h>

namespace {

TEST(Completion, TheWordsPlaceSaysWhatItNames) {
  struct Case {
    const char* line;  // the word to complete starts at its end
    CompletionKind kind;
  };
  const Case cases[] = {
      {"", CompletionKind::kCommand},
      {"pwd ; ", CompletionKind::kCommand},
      {"help ", CompletionKind::kCommand},
      {"cd ", CompletionKind::kRemoteDir},
      {"rmdir ", CompletionKind::kRemoteDir},
      {"get ", CompletionKind::kRemoteName},
      {"get -r ", CompletionKind::kRemoteName},
      {"get GAMES ", CompletionKind::kLocalName},
      {"put ", CompletionKind::kLocalName},
      {"put --text notes.txt ", CompletionKind::kRemoteName},
      {"mget A.TXT ", CompletionKind::kRemoteName},
      {"mput ", CompletionKind::kLocalName},
      {"lcd ", CompletionKind::kLocalName},
      {"pwd ", CompletionKind::kNothing},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    EXPECT_EQ(CompletionKindAt(line, line.size()), c.kind) << "'" << c.line << "'";
  }
}

TEST(Completion, NamesComeFromTheListingWhateverTheCase) {
  EXPECT_EQ(CompleteCommand("m"), (std::vector<std::string>{"mget", "mput", "mkdir"}));
  std::vector<ListingEntry> entries(3);
  entries[0].name = "SAVE.DAT";
  entries[1].name = "SAVES";
  entries[1].is_dir = true;
  entries[2].name = "README.TXT";
  EXPECT_EQ(CompleteRemoteName("sa", false, entries),
            (std::vector<std::string>{"SAVE.DAT", "SAVES\\"}));
  EXPECT_EQ(CompleteRemoteName("sa", true, entries), std::vector<std::string>{"SAVES\\"});
  EXPECT_EQ(CompleteRemoteName("C:\\GAMES\\R", false, entries),
            std::vector<std::string>{"C:\\GAMES\\README.TXT"});
  EXPECT_EQ(RemoteDirOfPrefix("C:\\GAMES\\R"), "C:\\GAMES");
  EXPECT_EQ(RemoteDirOfPrefix("C:\\R"), "C:\\");
  EXPECT_EQ(RemoteDirOfPrefix("D:R"), "D:");
  EXPECT_EQ(RemoteDirOfPrefix("R"), "");
}

// The editor shows its candidates raw: a name that would act on the
// terminal is never one.
TEST(Completion, NamesWithControlCharactersAreNeverOffered) {
  std::vector<ListingEntry> entries(3);
  entries[0].name = "S\x1B[2J";
  entries[1].name = "S\x9B" "1";
  entries[2].name = "SAFE";
  EXPECT_EQ(CompleteRemoteName("s", false, entries), std::vector<std::string>{"SAFE"});
}

}  // namespace
