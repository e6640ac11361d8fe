#include "drives/short_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>

namespace {

TEST(IsDosShortNameTest, Table) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"README.TXT", true}, {"readme.txt", true}, {"A", true},
      {"ABCDEFGH.IJK", true}, {"NOEXT", true}, {"A.B", true},
      {"!#$%&'()", true}, {"-@^_`{}~.~", true}, {"X1", true},
      {"", false}, {"ABCDEFGHI", false}, {"A.BCDE", false},
      {"A.", false}, {".A", false}, {".bashrc", false},
      {"A.B.C", false}, {"A B", false}, {"A+B", false},
      {"A,B", false}, {"A[1]", false}, {"caf\xC3\xA9", false},
      {".", false}, {"..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDosShortName(c.name), c.valid) << c.name;
}

bool ShortNameShape(const std::string& name) {
  if (name.empty() || name.size() > 12) return false;
  if (ToUpperAscii(name) != name) return false;
  return IsDosShortName(name);
}

TEST(AssignShortNamesTest, ValidUniqueNamesShowUpperCase) {
  std::vector<std::string> hosts = {"readme.txt", "GAMES", "a.b", "Mixed.Txt", "x~1"};
  std::vector<std::string> shorts = AssignShortNames(hosts);
  EXPECT_EQ(shorts, (std::vector<std::string>{"README.TXT", "GAMES", "A.B", "MIXED.TXT",
                                              "X~1"}));
}

TEST(AssignShortNamesTest, MangledNamesForEverythingElse) {
  struct Case {
    const char* host;
    const char* short_name;
  } cases[] = {
      {"Long File Name.txt", "LONGFI~1.TXT"},
      {"archive.tar.gz", "ARCHIV~1.GZ"},
      {".bashrc", "BASHRC~1"},
      {"caf\xC3\xA9.txt", "CAF~1.TXT"},
      {"with space", "WITHSP~1"},
      {"toolongname", "TOOLON~1"},
      {"a.longext", "A~1.LON"},
      {"+++", "_~1"},
      {"x.", "X~1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> shorts = AssignShortNames({c.host});
    EXPECT_EQ(shorts[0], c.short_name) << c.host;
  }
}

TEST(AssignShortNamesTest, CaseTwinsAndCollisionsGetDistinctNames) {
  // Both twins are mangled; "fo o.txt" would be FOO~1.TXT, which a host name
  // holds already (ignoring case), so it takes the next number.
  std::vector<std::string> hosts = {"readme.txt", "README.TXT", "foo~1.txt", "fo o.txt",
                                    "longname1.txt", "longname2.txt"};
  std::vector<std::string> shorts = AssignShortNames(hosts);
  std::map<std::string, std::string> by_host;
  for (size_t i = 0; i < hosts.size(); ++i) by_host[hosts[i]] = shorts[i];
  EXPECT_EQ(by_host["README.TXT"], "README~1.TXT");
  EXPECT_EQ(by_host["readme.txt"], "README~2.TXT");
  EXPECT_EQ(by_host["foo~1.txt"], "FOO~1.TXT");
  EXPECT_EQ(by_host["fo o.txt"], "FOO~2.TXT");
  EXPECT_EQ(by_host["longname1.txt"], "LONGNA~1.TXT");
  EXPECT_EQ(by_host["longname2.txt"], "LONGNA~2.TXT");
}

TEST(AssignShortNamesTest, UniqueShapedAndIndependentOfOrder) {
  std::vector<std::string> hosts = {
      "readme.txt", "README.TXT", "ReadMe.txt", "Long File Name.txt", "Long File Name2.txt",
      "a.b.c", "..hidden", ".profile", "caf\xC3\xA9", "\xC3\xA9t\xC3\xA9.doc", "x y z",
      "LONGFI~1.TXT", "tab\tname", "ok.c", "dup", "DUP", "Dup", "1234567890.1234"};
  for (int i = 0; i < 30; ++i) hosts.push_back("same prefix " + std::to_string(i));
  std::vector<std::string> shorts = AssignShortNames(hosts);
  std::set<std::string> seen;
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_TRUE(ShortNameShape(shorts[i])) << hosts[i] << " -> " << shorts[i];
    EXPECT_TRUE(seen.insert(shorts[i]).second) << "duplicate " << shorts[i];
    // No short name may equal another entry's host name ignoring case.
    for (size_t j = 0; j < hosts.size(); ++j) {
      if (j != i) {
        EXPECT_FALSE(EqualsIgnoringAsciiCase(shorts[i], hosts[j])) << shorts[i];
      }
    }
    if (!IsDosShortName(hosts[i]) || hosts[i] == "dup" || hosts[i] == "DUP" ||
        hosts[i] == "Dup") {
      EXPECT_NE(shorts[i].find('~'), std::string::npos) << hosts[i];
    }
  }
  std::vector<size_t> order(hosts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 random(7);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<std::string> shuffled;
  for (size_t i : order) shuffled.push_back(hosts[i]);
  std::vector<std::string> again = AssignShortNames(shuffled);
  for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(again[k], shorts[order[k]]);
}

TEST(AssignShortNamesTest, ManySimilarNamesNumberOnAndStayUnique) {
  std::vector<std::string> hosts;
  for (int i = 1; i <= 3000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photograph %04d.jpeg", i);
    hosts.push_back(name);
  }
  hosts.push_back("PHOTO~12.JPE");  // a valid name that one of the numbers would give
  std::vector<std::string> shorts = AssignShortNames(hosts);
  EXPECT_EQ(shorts.back(), "PHOTO~12.JPE");
  struct Case {
    int photo;
    const char* short_name;
  } cases[] = {
      {1, "PHOTOG~1.JPE"},   {9, "PHOTOG~9.JPE"},   {10, "PHOTO~10.JPE"},
      {11, "PHOTO~11.JPE"},  {12, "PHOTO~13.JPE"},  {98, "PHOTO~99.JPE"},
      {99, "PHOT~100.JPE"},  {998, "PHOT~999.JPE"}, {999, "PHO~1000.JPE"},
      {3000, "PHO~3001.JPE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shorts[static_cast<size_t>(c.photo - 1)], c.short_name) << c.photo;
  }
  std::set<std::string> seen(shorts.begin(), shorts.end());
  EXPECT_EQ(seen.size(), shorts.size());
  for (const std::string& name : shorts) EXPECT_TRUE(ShortNameShape(name)) << name;
}

}  // namespace
