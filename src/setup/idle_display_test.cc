#include "setup/idle_display.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/fake_clock.h"
#include "testing/fake_console.h"
#include "testing/fake_serial_line.h"

namespace {

// Notes every character written directly, with its place and colour.
class RecordingConsole : public FakeConsole {
 public:
  struct Direct {
    char ch;
    int column, row, colour;
  };
  std::vector<Direct> direct;
  void PutCharDirect(char c) override {
    direct.push_back({c, column, row, foreground});
    FakeConsole::PutCharDirect(c);
  }
};

class IdleDisplayTest : public testing::Test {
 protected:
  void SetUp() override {
    IdleState = IdleStateData{};
    IdleRandomState = 1;
    Platform.console = &console_;
    Platform.line = &line_;
    Platform.clock = &clock_;
  }
  void TearDown() override { Platform = PlatformServices{}; }

  // Places the wanderer and arranges that the next step uses |selector|.
  void PlaceForStep(int column, int row, uint16_t selector) {
    uint32_t saved = IdleRandomState;
    int r1 = IdleRandom();
    IdleRandomState = saved;
    IdleState.column = static_cast<int16_t>(column);
    IdleState.row = static_cast<int16_t>(row);
    IdleState.stepSelector = static_cast<uint16_t>(((selector - r1) % 80 + 80) % 80);
  }
  // The colour the next step's letter will be chosen for (its second draw).
  int NextColour() {
    uint32_t saved = IdleRandomState;
    IdleRandom();
    int r2 = IdleRandom();
    IdleRandomState = saved;
    return r2 % 8;
  }

  RecordingConsole console_;
  FakeClock clock_;
  FakeSerialLine line_{&clock_};
};

TEST(IdleRandomTest, IsTheFixedClassicSequence) {
  IdleRandomState = 1;
  // The same numbers on every run, from the classic rand() recurrence.
  for (int expected : {16838, 5758, 10113, 17515, 31051}) EXPECT_EQ(IdleRandom(), expected);
  for (int i = 0; i < 1000; ++i) {
    int r = IdleRandom();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
  }
}

TEST_F(IdleDisplayTest, BackgroundFillsColumnsOneTo79OfEveryRow) {
  console_.cells[4][79].ch = 'X';  // column 80 is blanked by the clear
  DrawBackground();
  EXPECT_EQ(console_.clears, 1);
  for (int row = 1; row <= 25; ++row) {
    std::string text;
    for (int column = 1; column <= 79; ++column) text += console_.At(column, row).ch;
    EXPECT_EQ(text, "IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM "
                    "IBM")
        << "row " << row;
    EXPECT_EQ(console_.At(80, row).ch, ' ');
  }
  // No line ends: the last row does not scroll the screen.
  EXPECT_EQ(console_.output.find('\n'), std::string::npos);
}

TEST_F(IdleDisplayTest, NothingIsDrawnWhenTheOutputIsNoTerminal) {
  console_.terminal = false;
  DrawBackground();
  AnimateIdle();
  EXPECT_EQ(console_.clears, 0);
  EXPECT_TRUE(console_.output.empty());
  EXPECT_EQ(console_.At(1, 1).ch, ' ');
  // The step's wait still happens, so a waiting loop does not spin.
  EXPECT_EQ(clock_.NowMicros(), 1000000 + kIdleStepMicros);
}

TEST_F(IdleDisplayTest, FirstCallWritesAInTheNormalColourAndTheBackslash) {
  console_.foreground = 7;
  int colour = NextColour();
  AnimateIdle();
  ASSERT_EQ(console_.direct.size(), 1u);
  EXPECT_EQ(console_.direct[0].ch, 'A');
  EXPECT_EQ(console_.direct[0].column, 1);
  EXPECT_EQ(console_.direct[0].row, 1);
  EXPECT_EQ(console_.direct[0].colour, 7);
  EXPECT_EQ(console_.At(1, 1).colour, 7);
  EXPECT_EQ(console_.foreground, colour);
  EXPECT_EQ(console_.output, "\\");
  EXPECT_EQ(IdleState.spinnerPhase, 1);
  // The spinner is where the wanderer now stands.
  EXPECT_EQ(console_.At(IdleState.column, IdleState.row).ch, '\\');
  EXPECT_EQ(clock_.NowMicros(), 1000000 + kIdleStepMicros);
}

TEST_F(IdleDisplayTest, LettersDependOnTheColumnAndTakeThePreviousColour) {
  const std::string letters = "AMIGA! ";
  for (int column : {1, 2, 5, 6, 7, 8, 14, 15, 79}) {
    PlaceForStep(column, 5, 6);  // one row down, leaving the letter in view
    console_.foreground = column % 8;
    int chosen = NextColour();
    AnimateIdle();
    EXPECT_EQ(console_.At(column, 5).ch, letters[(column - 1) % 7]) << "column " << column;
    EXPECT_EQ(console_.At(column, 5).colour, column % 8) << "column " << column;
    // The colour drawn now is for the next letter.
    EXPECT_EQ(console_.foreground, chosen);
  }
}

TEST_F(IdleDisplayTest, TheSpinnerKeepsItsCellsColour) {
  console_.cells[5][39].colour = 4;
  PlaceForStep(40, 5, 6);
  console_.foreground = 1;
  AnimateIdle();
  EXPECT_EQ(console_.At(40, 6).ch, '\\');
  EXPECT_EQ(console_.At(40, 6).colour, 4);
}

TEST_F(IdleDisplayTest, SpinnerTurnsEvenWhenTheWandererStays) {
  std::string spun;
  for (int i = 0; i < 5; ++i) {
    PlaceForStep(40, 12, static_cast<uint16_t>(27 + i));
    AnimateIdle();
    EXPECT_EQ(IdleState.column, 40);
    EXPECT_EQ(IdleState.row, 12);
  }
  EXPECT_EQ(console_.output, "\\|/-\\");
  EXPECT_EQ(clock_.NowMicros(), 1000000 + 5 * kIdleStepMicros);
}

struct StepCase {
  int column, row;
  uint16_t selector;
  int new_column, new_row;
};

void PrintTo(const StepCase& c, std::ostream* out) {
  *out << "(" << c.column << "," << c.row << ") selector " << c.selector;
}

class IdleStepTable : public IdleDisplayTest, public testing::WithParamInterface<StepCase> {};

TEST_P(IdleStepTable, MovesAndWraps) {
  const StepCase& c = GetParam();
  PlaceForStep(c.column, c.row, c.selector);
  AnimateIdle();
  EXPECT_EQ(IdleState.stepSelector, c.selector);
  EXPECT_EQ(IdleState.column, c.new_column);
  EXPECT_EQ(IdleState.row, c.new_row);
  EXPECT_EQ(console_.column, c.new_column + 1);  // just behind the spinner
  EXPECT_EQ(console_.row, c.new_row);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IdleStepTable,
    testing::Values(
        StepCase{10, 10, 0, 11, 10}, StepCase{10, 10, 1, 11, 10}, StepCase{10, 10, 3, 9, 10},
        StepCase{10, 10, 4, 9, 10}, StepCase{10, 10, 6, 10, 11}, StepCase{10, 10, 7, 10, 11},
        StepCase{10, 10, 9, 10, 9}, StepCase{10, 10, 10, 10, 9}, StepCase{10, 10, 12, 11, 11},
        StepCase{10, 10, 13, 11, 11}, StepCase{10, 10, 15, 11, 9}, StepCase{10, 10, 16, 11, 9},
        StepCase{10, 10, 18, 9, 11}, StepCase{10, 10, 19, 9, 11}, StepCase{10, 10, 21, 9, 9},
        StepCase{10, 10, 22, 9, 9}, StepCase{10, 10, 23, 17, 13}, StepCase{10, 10, 24, 3, 7},
        StepCase{10, 10, 25, 17, 7}, StepCase{10, 10, 26, 3, 13},
        // Selectors that leave the wanderer in place.
        StepCase{10, 10, 2, 10, 10}, StepCase{10, 10, 5, 10, 10}, StepCase{10, 10, 8, 10, 10},
        StepCase{10, 10, 11, 10, 10}, StepCase{10, 10, 14, 10, 10},
        StepCase{10, 10, 17, 10, 10}, StepCase{10, 10, 20, 10, 10},
        StepCase{10, 10, 27, 10, 10}, StepCase{10, 10, 79, 10, 10},
        // Wraps, tested column-high, row-high, column-low, row-low.
        StepCase{79, 4, 0, 1, 4}, StepCase{79, 25, 12, 1, 1}, StepCase{5, 25, 6, 5, 1},
        StepCase{1, 4, 3, 79, 4}, StepCase{4, 1, 9, 4, 25}, StepCase{1, 1, 21, 79, 25},
        StepCase{75, 10, 23, 1, 13}, StepCase{3, 10, 24, 79, 7},
        StepCase{75, 24, 23, 1, 1}, StepCase{3, 2, 24, 79, 25}, StepCase{76, 2, 25, 1, 25},
        StepCase{2, 24, 26, 79, 1}));

TEST_F(IdleDisplayTest, ColumnEightyIsNeverWritten) {
  DrawBackground();
  for (int i = 0; i < 20000; ++i) {
    AnimateIdle();
    ASSERT_GE(IdleState.column, 1);
    ASSERT_LE(IdleState.column, 79);
    ASSERT_GE(IdleState.row, 1);
    ASSERT_LE(IdleState.row, 25);
  }
  for (int row = 1; row <= 25; ++row) EXPECT_EQ(console_.At(80, row).ch, ' ') << row;
}

TEST_F(IdleDisplayTest, TheWaitEndsWhenAByteArrives) {
  line_.ArriveByte('L', 5000);
  AnimateIdle();
  EXPECT_EQ(clock_.NowMicros(), 1000000 + 5000);
}

}  // namespace
