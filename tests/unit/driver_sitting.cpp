// A sitting of runs: the ABBA order of two programs, the table of runs (--csv), and the exit code
// a script acts on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tools/drive/sitting.h"

namespace {

// pair_order(p) is expected to start even pairs with program 0 and odd pairs with program 1, so
// pair 6 runs like pair 0; abba_order(p) lays out p pairs back to back, two entries each, and is
// empty for zero pairs.
TEST(Sitting, AbbaOrder) {
  EXPECT_EQ(pair_order(0), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(pair_order(1), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(pair_order(6), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(abba_order(0), std::vector<int32_t>{});
  EXPECT_EQ(abba_order(4), (std::vector<int32_t>{0, 1, 1, 0, 0, 1, 1, 0}));
  // Over whole ABBA blocks each program runs first, and runs just after the other, equally often.
  for (const int32_t pairs : {2, 4, 10}) {
    const std::vector<int32_t> order = abba_order(pairs);
    int32_t first[2] = {}, after_other[2] = {};
    // Each pair starts at an even index, so stepping by two counts which program led each pair;
    // for 4 pairs, 0,1,1,0,0,1,1,0 gives two leads each.
    for (size_t i = 0; i < order.size(); i += 2) ++first[order[i]];
    for (size_t i = 1; i < order.size(); ++i)
      if (order[i] != order[i - 1]) ++after_other[order[i]];
    EXPECT_EQ(first[0], first[1]) << pairs;
    // Switches alternate between the programs, so an odd number of switches leaves one extra,
    // hence a gap of one is allowed.
    EXPECT_LE(std::abs(after_other[0] - after_other[1]), 1) << pairs;
  }
}

TEST(Sitting, TableOfRuns) {
  // The fields are program, role, position, run and seconds, then the noise record, as the
  // header's first five columns show.
  TableRow first{"/b/quorvane", "reference", 1, 1, 8.515625, {}};
  first.noise.known = true;
  first.noise.wall_seconds = 9.25;
  first.noise.program_cpu_seconds = 8.5;
  first.noise.driver_cpu_seconds = 0.125;
  first.noise.others_cpu_seconds = 0.5;
  first.noise.others_share = 0.5 / 9.25;
  // Column 10 holds these two programs' seconds summed: 0.25 + 0.5 = 0.75.
  first.noise.other_programs = {{10, 0.25}, {11, 0.5}};
  first.noise.throttle_events = 3;
  TableRow second{"/other dir/q,v", "versus", 2, 1, 0.1, {}};  // noise unknown, throttling not counted
  const std::string text = runs_csv({first, second});
  std::istringstream lines(text);
  std::string header, one, two, extra;
  ASSERT_TRUE(std::getline(lines, header));
  ASSERT_TRUE(std::getline(lines, one));
  ASSERT_TRUE(std::getline(lines, two));
  EXPECT_FALSE(std::getline(lines, extra)) << "one line per run, no more";
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(header,
            "program,role,position,run,seconds,wall_seconds,program_cpu_seconds,driver_cpu_seconds,"
            "others_cpu_seconds,others_share_of_a_core,other_programs_cpu_seconds,throttle_events");
  // Numbers read back to the same values.
  std::vector<std::string> cells;
  std::stringstream row(one);
  for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
  ASSERT_EQ(cells.size(), 12u) << one;
  EXPECT_EQ(cells[0], "/b/quorvane");
  EXPECT_EQ(cells[1], "reference");
  EXPECT_EQ(cells[2], "1");
  EXPECT_EQ(std::strtod(cells[4].c_str(), nullptr), 8.515625);
  EXPECT_EQ(std::strtod(cells[9].c_str(), nullptr), 0.5 / 9.25);
  EXPECT_EQ(std::strtod(cells[10].c_str(), nullptr), 0.75) << "the other copies' time, summed";
  EXPECT_EQ(cells[11], "3");
  EXPECT_EQ(two.rfind("\"/other dir/q,v\",versus,2,1,0.10000000000000001,", 0), 0u) << two;
  // The ending ",,0," means others_share and throttle_events are empty, while an empty list of
  // other programs sums to 0.
  EXPECT_EQ(two.substr(two.size() - 4), ",,0,") << "unknown noise and throttling are empty: " << two;
}

TEST(Sitting, UntilDecidedAddsPairsOnlyWhileUndecidedAndRunsAreLeft) {
  EXPECT_TRUE(wants_more_runs(false, 10, 30));
  EXPECT_TRUE(wants_more_runs(false, 29, 30));
  EXPECT_FALSE(wants_more_runs(false, 30, 30)) << "MAX runs each reached";
  EXPECT_FALSE(wants_more_runs(true, 10, 30)) << "decided";
  // A maximum of zero runs turns the until-decided mode off.
  EXPECT_FALSE(wants_more_runs(false, 10, 0)) << "off";
}

TEST(Sitting, ExitCodes) {
  struct Case {
    bool fail_on_noise, noise, fail_on_regression, slower;
    int32_t code;
  };
  // Code 3 (noise, when failing on noise is asked) wins over 4 (slower, when failing on regression
  // is asked); all other cases give 0.
  const Case cases[] = {
      {false, false, false, false, 0}, {false, true, false, true, 0},  // not asked: success
      {true, false, false, false, 0},  {true, true, false, false, 3},  {false, false, true, true, 4},
      {false, false, true, false, 0},  {true, true, true, true, 3},   // noise first: its verdict is doubtful
      {true, false, true, true, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sitting_exit_code(c.fail_on_noise, c.noise, c.fail_on_regression, c.slower), c.code)
        << c.fail_on_noise << c.noise << c.fail_on_regression << c.slower;
  }
}

}  // namespace
