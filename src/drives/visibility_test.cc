#include "drives/visibility.h"

#include <gtest/gtest.h>

namespace {

TEST(EntryVisibilityTest, TemporariesAndHiddenPatternsDoNotExist) {
  EntryVisibility visibility;
  std::string error;
  ASSERT_TRUE(visibility.Hide(".git", &error)) << error;
  ASSERT_TRUE(visibility.Hide("*.bak", &error)) << error;
  ASSERT_TRUE(visibility.Hide("secret?", &error)) << error;
  struct Case {
    const char* name;
    bool visible;
  } cases[] = {
      {"readme.txt", true},
      {".git", false},
      {".GIT", false},  // the workstation cannot tell the two apart
      {".gitignore", true},
      {"old.bak", false},
      {"OLD.BAK", false},
      {".x.bak", false},  // '*' takes a leading dot too
      {"old.bak2", true},
      {"secret1", false},
      {"secret", true},
      {"secret12", true},
      {".glimbrel-tmp-host-12-1", false},
      {".glimbrel-tmp", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibility.NameVisible(c.name), c.visible) << c.name;
    EXPECT_EQ(visibility.NewNameUsable(c.name), c.visible) << c.name;
  }
}

TEST(EntryVisibilityTest, NamesTheHostCannotHoldAreNoNewNames) {
  EntryVisibility visibility;
  for (const std::string& name : {std::string(), std::string("."), std::string(".."),
                                  std::string("a/b"), std::string(256, 'x'),
                                  std::string("a\0b", 3)}) {
    EXPECT_FALSE(visibility.NewNameUsable(name)) << name;
  }
  EXPECT_TRUE(visibility.NewNameUsable(std::string(255, 'x')));
}

TEST(EntryVisibilityTest, PatternsThatCanMatchNoNameAreRefused) {
  EntryVisibility visibility;
  for (const char* pattern : {"", "dir/file", "/"}) {
    std::string error;
    EXPECT_FALSE(visibility.Hide(pattern, &error)) << pattern;
    EXPECT_NE(error.find("name alone"), std::string::npos) << error;
  }
  EXPECT_TRUE(visibility.NameVisible("dir"));
}

}  // namespace
