#include "drives/dos_fs_test_fixture.h"

namespace {

TEST_F(HostDosFsTest, ChangeDirAndCurrentDirText) {
  MakeHostDir("games");
  MakeHostDir("games/saves");
  MakeHostDir("Program Files");
  Write(D("file.txt"), "f");
  std::string d_dir = base_ + "/d";
  ASSERT_EQ(mkdir(d_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d_dir + "/sub").c_str(), 0755), 0);
  std::string error;
  ASSERT_TRUE(fs_.AddDrive('d', d_dir, &error)) << error;
  EXPECT_FALSE(fs_.AddDrive('D', d_dir, &error));
  EXPECT_FALSE(fs_.AddDrive('1', d_dir, &error));
  EXPECT_FALSE(fs_.AddDrive('E', base_ + "/missing", &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
  EXPECT_EQ(fs_.CurrentDisk(), 2);

  // Each step runs from where the previous one left off.
  struct Case {
    const char* path;
    bool ok;
    const char* text_after;  // of the current drive, which ChangeDir never changes
  } cases[] = {
      {"GAMES", true, "C:\\GAMES"},
      {"saves", true, "C:\\GAMES\\SAVES"},
      {"..", true, "C:\\GAMES"},
      {".", true, "C:\\GAMES"},
      {"\\", true, "C:\\"},
      {"games/saves/../saves", true, "C:\\GAMES\\SAVES"},
      {"C:\\", true, "C:\\"},
      {"c:games", true, "C:\\GAMES"},
      {"C:SAVES", true, "C:\\GAMES\\SAVES"},
      {"\\PROGRA~1", true, "C:\\PROGRA~1"},
      {"\\program files", true, "C:\\PROGRA~1"},
      {"..\\..", false, "C:\\PROGRA~1"},
      {"C:\\..", false, "C:\\PROGRA~1"},
      {"\\FILE.TXT", false, "C:\\PROGRA~1"},
      {"\\NOPE", false, "C:\\PROGRA~1"},
      {"", false, "C:\\PROGRA~1"},
      {"X:\\", false, "C:\\PROGRA~1"},
      {"D:\\SUB", true, "C:\\PROGRA~1"},
      {"\\GAMES\\*", false, "C:\\PROGRA~1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs_.ChangeDir(c.path), c.ok) << c.path;
    EXPECT_EQ(CurrentDir(), c.text_after) << c.path;
  }
  fs_.SelectDisk(3);
  EXPECT_EQ(fs_.CurrentDisk(), 3);
  EXPECT_EQ(CurrentDir(), "D:\\SUB");
  fs_.SelectDisk(4);  // E: is not mapped
  fs_.SelectDisk(-1);
  fs_.SelectDisk(26);
  EXPECT_EQ(fs_.CurrentDisk(), 3);
  EXPECT_TRUE(fs_.ChangeDir(".."));
  EXPECT_EQ(CurrentDir(), "D:\\");

  char small[3];
  EXPECT_FALSE(fs_.CurrentDirText(small, sizeof(small)));
  char exact[4];
  EXPECT_TRUE(fs_.CurrentDirText(exact, sizeof(exact)));
  EXPECT_STREQ(exact, "D:\\");
}

TEST_F(HostDosFsTest, SaveAndRestoreLocationCoverEveryDrive) {
  MakeHostDir("a");
  MakeHostDir("a/b");
  std::string d_dir = base_ + "/d";
  ASSERT_EQ(mkdir(d_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d_dir + "/x").c_str(), 0755), 0);
  std::string error;
  ASSERT_TRUE(fs_.AddDrive('D', d_dir, &error));
  ASSERT_TRUE(fs_.ChangeDir("A\\B"));
  ASSERT_TRUE(fs_.ChangeDir("D:X"));
  DosLocation saved = fs_.SaveLocation();
  fs_.SelectDisk(3);
  ASSERT_TRUE(fs_.ChangeDir("\\"));
  ASSERT_TRUE(fs_.ChangeDir("C:\\"));
  fs_.RestoreLocation(saved);
  EXPECT_EQ(fs_.CurrentDisk(), 2);
  EXPECT_EQ(CurrentDir(), "C:\\A\\B");
  fs_.SelectDisk(3);
  EXPECT_EQ(CurrentDir(), "D:\\X");
}

// Drives may overlap: no drive removes another drive's directory.
TEST_F(HostDosFsTest, ADriveDirectoryCannotBeRemovedThroughAnotherDrive) {
  MakeHostDir("sub");
  std::string error;
  ASSERT_TRUE(fs_.AddDrive('D', D("sub"), &error)) << error;
  ASSERT_TRUE(fs_.AddDrive('E', drive_, &error)) << error;
  EXPECT_FALSE(fs_.RemoveDir("C:\\SUB"));
  EXPECT_FALSE(fs_.RemoveDir("E:\\SUB"));
  EXPECT_TRUE(Exists(D("sub")));
  EXPECT_TRUE(WriteDos("D:\\F.TXT", "stored on D:"));
  EXPECT_EQ(Read(D("sub/F.TXT")), "stored on D:");
  MakeHostDir("other");
  EXPECT_TRUE(fs_.RemoveDir("E:\\OTHER"));  // any other directory goes as before
}

// A drive whose directory the PC's user removed and made again is served
// again; while it is missing, the drive fails and says why.
TEST_F(HostDosFsTest, ADriveDirectoryMadeAgainIsServedAgain) {
  Write(D("old.txt"), "o");
  std::string command = "rm -rf '" + drive_ + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Names("*.*"), std::vector<std::string>{});
  EXPECT_FALSE(WriteDos("NEW.TXT", "n"));
  EXPECT_NE(fs_.LastError().find("No such file or directory"), std::string::npos)
      << fs_.LastError();
  ASSERT_EQ(mkdir(drive_.c_str(), 0755), 0);
  Write(D("back.txt"), "b");
  EXPECT_EQ(Names("*.*"), std::vector<std::string>{"BACK.TXT"});
  EXPECT_TRUE(WriteDos("NEW.TXT", "n"));
  EXPECT_EQ(Read(D("NEW.TXT")), "n");
  EXPECT_TRUE(fs_.MakeDir("SUB"));
  EXPECT_TRUE(fs_.ChangeDir("SUB"));
  EXPECT_EQ(CurrentDir(), "C:\\SUB");
}

}  // namespace
