// The driver's logic without a display: its options, the program's screens it recognises, the
// summary of several runs, the result lines it reads, the JSON record it writes and the files it
// checks and writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program/program.h"
#include "runtime/screen/fonts.h"
#include "tests/support/png_file.h"
#include "tools/drive/options.h"
#include "tools/files/png.h"
#include "tools/recognition/result_line.h"
#include "tools/recognition/screens.h"
#include "tools/record/record.h"
#include "tools/stats/summary.h"
#include "tools/system/machine.h"

namespace {

// ---- Options ------------------------------------------------------------------------------------

struct OptionCase {
  // Shown through SCOPED_TRACE, so a failing check names the case it came from.
  const char* name;
  // The arguments handed to parse_drive_options, in order; the driver's own options come first and
  // the program with its arguments after them.
  std::vector<std::string> arguments;
  // Expected on success (error empty):
  int32_t runs;
  std::string json;
  std::string screenshot;
  // In the table this is true for the cases with more than one run or with --json and --screenshot
  // given, and false for one plain run.
  bool summary;
  // The program to start followed by its own arguments, compared as a whole vector.
  std::vector<std::string> program;
  // Or a part of the expected message:
  std::string error;
};

// Good cases must parse and fill all five checked fields; refused cases only need to fail with a
// one-line message holding the expected part, and their options are not looked at.
TEST(DriverOptions, Table) {
  // Among the good cases, a later --runs overrides an earlier one. "--" or the first positional
  // word ends the driver's options, so anything after it, even "--runs", belongs to the program.
  // Because --tap takes no value, "q" after it is that positional program. The refused cases cover
  // zero, signs, junk, overflow and missing or empty values.
  const std::vector<OptionCase> cases = {
      {"plain", {"--program", "q"}, 1, "", "", false, {"q"}, ""},
      {"runs", {"--runs", "3", "--program", "q"}, 3, "", "", true, {"q"}, ""},
      {"runs with =", {"--runs=12", "--program=q"}, 12, "", "", true, {"q"}, ""},
      {"largest runs", {"--runs", "999999999", "--program", "q"}, 999999999, "", "", true, {"q"}, ""},
      {"later value wins", {"--runs", "2", "--runs", "5", "--program", "q"}, 5, "", "", true, {"q"}, ""},
      {"json and picture", {"--program", "q", "--json", "r.json", "--screenshot", "s.png"}, 1,
       "r.json", "s.png", true, {"q"}, ""},
      {"program arguments after --", {"--program", "q", "--", "a", "--runs", "-b"}, 1, "", "", false,
       {"q", "a", "--runs", "-b"}, ""},
      {"positional program keeps the rest", {"--tap", "q", "--runs", "x"}, 1, "", "", false,
       {"q", "--runs", "x"}, ""},
      {"zero runs", {"--runs", "0", "--program", "q"}, 0, "", "", false, {}, "--runs needs a whole number"},
      {"negative runs", {"--runs", "-1", "--program", "q"}, 0, "", "", false, {}, "not '-1'"},
      {"non-numeric runs", {"--runs", "three", "--program", "q"}, 0, "", "", false, {}, "not 'three'"},
      {"trailing junk", {"--runs", "3x", "--program", "q"}, 0, "", "", false, {}, "not '3x'"},
      {"sign", {"--runs", "+3", "--program", "q"}, 0, "", "", false, {}, "not '+3'"},
      {"overflow", {"--runs", "99999999999999999999", "--program", "q"}, 0, "", "", false, {}, "--runs needs"},
      {"missing runs value", {"--program", "q", "--runs"}, 0, "", "", false, {}, "--runs needs a value"},
      {"empty json value", {"--json=", "--program", "q"}, 0, "", "", false, {}, "--json needs a value"},
      {"missing picture value", {"--program", "q", "--screenshot"}, 0, "", "", false, {}, "--screenshot needs a value"},
      {"unknown long option", {"--rusn", "3", "--program", "q"}, 0, "", "", false, {}, "unknown option '--rusn'"},
      {"unknown short option", {"-r", "--program", "q"}, 0, "", "", false, {}, "unknown option '-r'"},
      {"unknown option with value", {"--runs-x=2", "--program", "q"}, 0, "", "", false, {}, "unknown option '--runs-x=2'"},
      {"stray argument", {"--program", "q", "extra"}, 0, "", "", false, {}, "unexpected argument 'extra'"},
      {"-- without a program", {"--", "q"}, 0, "", "", false, {}, "need --program"},
      {"no program", {"--runs", "2"}, 0, "", "", false, {}, "no program"},
      {"nothing", {}, 0, "", "", false, {}, "no program"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    DriveOptions options;
    std::string error;
    // Each case starts from a fresh DriveOptions, so no value leaks from one case into the next.
    const bool ok = parse_drive_options(c.arguments, &options, &error);
    if (!c.error.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // Messages must fit on one line, so the driver can print them as a single error line.
      EXPECT_EQ(error.find('\n'), std::string::npos);
      continue;
    }
    // ASSERT leaves the whole test on the first good case that fails, so the cases after it are
    // not run.
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(options.runs, c.runs);
    EXPECT_EQ(options.json_path, c.json);
    EXPECT_EQ(options.screenshot_path, c.screenshot);
    EXPECT_EQ(options.summary, c.summary);
    EXPECT_EQ(options.program, c.program);
  }
}

// The options of a sitting of two programs, the table of runs, the exit codes, --help and
// --version. /bin/true and /bin/false stand for programs that can run; /etc/passwd for one that
// cannot.
struct SittingCase {
  // The default member initialisers let a case list only the fields up to the last one that
  // differs; "no warm-up", for one, gives just its name, arguments and an empty error.
  const char* name;
  std::vector<std::string> arguments;
  // Only the part is matched, so the message may carry more, such as the offending value.
  std::string error;  // a part of the message; "" when the arguments are good
  // What good arguments give:
  std::string versus = "";
  std::string json_versus = "";
  int32_t warmup = 0;
  int32_t until_decided = 0;
  // The value a good case expects when it gives no threshold.
  double threshold = 1.0;
  std::string csv = "";
  bool fail_on_noise = false, fail_on_regression = false, help = false, version = false;
};

// Good cases check the sitting fields and flags; runs and program are left to the first table.
TEST(DriverOptions, SittingTable) {
  // When --json-versus is not given, the second record's path comes from versus_record_path of
  // --json, for example "out/r.json" becomes "out/r-versus.json". --help makes even a bad --runs
  // acceptable. A --help after "--" stays the program's. With two thresholds the later one, 100,
  // wins. The --versus program is checked at parse time: a missing file yields the system's error
  // text, a folder or a non-executable file yields "not an executable file". "x" and "./x" count
  // as one file, and the clash check also covers a derived second record, "a.json" giving
  // "a-versus.json".
  const std::vector<SittingCase> cases = {
      {"versus", {"--versus", "/bin/false", "--program", "/bin/true"}, "", "/bin/false"},
      {"second record named after the first", {"--json", "out/r.json", "--versus", "/bin/false", "q"}, "",
       "/bin/false", "out/r-versus.json"},
      {"second record given", {"--versus=/bin/false", "--json", "a.json", "--json-versus", "b.json", "q"}, "",
       "/bin/false", "b.json"},
      {"record on standard output, the second in a file",
       {"--versus", "/bin/false", "--json", "-", "--json-versus", "b.json", "q"}, "", "/bin/false", "b.json"},
      {"all the numbers",
       {"--versus", "/bin/false", "--runs", "4", "--warmup", "2", "--until-decided", "30", "--threshold", "2.5",
        "--csv", "t.csv", "--fail-on-noise", "--fail-on-regression", "q"},
       "", "/bin/false", "", 2, 30, 2.5, "t.csv", true, true},
      {"no warm-up", {"--warmup", "0", "q"}, ""},
      {"threshold at its ends", {"--threshold", "0", "--threshold=100", "q"}, "", "", "", 0, 0, 100},
      {"until-decided equal to runs", {"--runs", "5", "--until-decided", "5", "--versus", "/bin/false", "q"}, "",
       "/bin/false", "", 0, 5},
      {"help wins over bad options", {"--runs", "0", "--help"}, "", "", "", 0, 0, 1, "", false, false, true},
      {"version", {"--version"}, "", "", "", 0, 0, 1, "", false, false, false, true},
      {"--help after -- is the program's", {"--program", "q", "--", "--help"}, ""},
      // Refused, each in one line.
      {"versus program missing", {"--versus", "/no/such/program", "q"},
       "--versus: cannot run '/no/such/program': No such file or directory"},
      {"versus program not executable", {"--versus", "/etc/passwd", "q"},
       "--versus: cannot run '/etc/passwd': not an executable file"},
      {"versus a folder", {"--versus", "/bin", "q"}, "--versus: cannot run '/bin': not an executable file"},
      {"until-decided below runs", {"--runs", "10", "--until-decided", "5", "--versus", "/bin/false", "q"},
       "--until-decided needs at least as many runs as --runs (10), not '5'"},
      {"until-decided without versus", {"--until-decided", "5", "q"}, "--until-decided needs --versus"},
      {"fail-on-regression without versus", {"--fail-on-regression", "q"}, "--fail-on-regression needs --versus"},
      {"second record without versus", {"--json-versus", "b.json", "q"}, "--json-versus needs --versus"},
      {"both records on standard output", {"--versus", "/bin/false", "--json", "-", "q"},
       "--json - with --versus needs --json-versus FILE"},
      {"second record on standard output", {"--versus", "/bin/false", "--json-versus", "-", "q"},
       "--json-versus needs a file"},
      {"table on standard output", {"--csv", "-", "q"}, "--csv needs a file"},
      {"threshold above 100", {"--threshold", "101", "q"}, "--threshold needs a number from 0 to 100, not '101'"},
      {"threshold negative", {"--threshold", "-1", "q"}, "not '-1'"},
      {"threshold not a number", {"--threshold", "1%", "q"}, "not '1%'"},
      {"threshold not finite", {"--threshold", "nan", "q"}, "not 'nan'"},
      {"warm-up negative", {"--warmup", "-1", "q"}, "--warmup needs a whole number from 0 to 999999999, not '-1'"},
      {"flag with a value", {"--fail-on-noise=yes", "q"}, "unknown option '--fail-on-noise=yes'"},
      {"record and table on one file", {"--json", "x", "--csv", "./x", "q"}, "--json and --csv name the same file './x'"},
      {"second record on the table's file",
       {"--versus", "/bin/false", "--json", "a.json", "--csv", "a-versus.json", "q"},
       "--json-versus and --csv name the same file 'a-versus.json'"},
  };
  for (const SittingCase& c : cases) {
    SCOPED_TRACE(c.name);
    DriveOptions options;
    std::string error;
    const bool ok = parse_drive_options(c.arguments, &options, &error);
    if (!c.error.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(options.versus, c.versus);
    EXPECT_EQ(options.json_versus_path, c.json_versus);
    EXPECT_EQ(options.warmup, c.warmup);
    EXPECT_EQ(options.until_decided, c.until_decided);
    // Exact comparison holds because 2.5, 100 and the default 1.0 are exact in a double.
    EXPECT_EQ(options.threshold_percent, c.threshold);
    EXPECT_EQ(options.csv_path, c.csv);
    EXPECT_EQ(options.fail_on_noise, c.fail_on_noise);
    EXPECT_EQ(options.fail_on_regression, c.fail_on_regression);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.version, c.version);
  }
}

// "-versus" goes before the last dot of the final path component and is appended when there is
// none. A dot in a folder name ("dir.v2") does not count, and neither does a leading dot
// (".json"); "a.b.json" splits at its last dot only.
TEST(DriverOptions, SecondRecordBesideTheFirst) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"r.json", "r-versus.json"},
      {"out/r.json", "out/r-versus.json"},
      {"results", "results-versus"},
      {"dir.v2/rec", "dir.v2/rec-versus"},
      {".json", ".json-versus"},
      {"a.b.json", "a.b-versus.json"},
  };
  for (const auto& [first, second] : cases) EXPECT_EQ(versus_record_path(first), second) << first;
}

// The help names every option the parser takes, and the five exit codes.
TEST(DriverOptions, HelpNamesEveryOptionAndExitCode) {
  // Options are expected as help lines indented by two spaces with a space after the name, and
  // exit codes as lines starting "  N  ".
  const std::string help = drive_help();
  for (const char* option : {"--runs", "--json", "--json-versus", "--screenshot", "--csv", "--versus", "--warmup",
                             "--until-decided", "--threshold", "--fail-on-noise", "--fail-on-regression", "--tap",
                             "--check", "--store", "--no-store", "--tag", "--help", "--version"}) {
    // The trailing space keeps "--json" from being matched by "--json-versus".
    EXPECT_NE(help.find(std::string("  ") + option + " "), std::string::npos) << option;
    DriveOptions options;
    std::string error;
    // "x" is either a value option's value or, after a flag, the positional program. The result is
    // ignored because "x" may be refused for other reasons, such as --versus not finding it; only
    // an "unknown option" failure counts.
    parse_drive_options({option, "x", "q"}, &options, &error);
    EXPECT_EQ(error.find("unknown option"), std::string::npos) << option << " is in the help but not taken";
  }
  for (const char* code : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  ", "\n  4  "})
    EXPECT_NE(help.find(code), std::string::npos) << code;
}

// "--program q" right after the two flags parses only if neither of them takes the next word as a
// value.
TEST(DriverOptions, TapAndCheckAreFlags) {
  DriveOptions options;
  std::string error;
  ASSERT_TRUE(parse_drive_options({"--check", "--tap", "--program", "q"}, &options, &error)) << error;
  EXPECT_TRUE(options.check_only);
  EXPECT_TRUE(options.tap);
}

// When both are given, --store keeps its value while no_store is still set. A connection URL is
// kept as given. A tag may hold spaces but no control characters such as a newline, and --no-store
// takes no "=value".
TEST(DriverOptions, TheStoreAndTheTag) {
  struct Case {
    std::vector<std::string> arguments;
    std::string store;
    bool no_store;
    std::string tag;
    std::string error;  // a part of it; "" when accepted
  };
  const Case cases[] = {
      {{"--program", "q"}, "", false, "", ""},
      {{"--store", "/s/r.sqlite", "--program", "q"}, "/s/r.sqlite", false, "", ""},
      {{"--store=postgresql://u:p@h/d", "--program", "q"}, "postgresql://u:p@h/d", false, "", ""},
      {{"--no-store", "--tag", "before update", "--program", "q"}, "", true, "before update", ""},
      // Both given: --no-store wins, whichever comes first.
      {{"--no-store", "--store", "s", "--program", "q"}, "s", true, "", ""},
      {{"--store=", "--program", "q"}, "", false, "", "--store needs a value"},
      {{"--program", "q", "--tag"}, "", false, "", "--tag needs a value"},
      {{"--tag", "a\nb", "--program", "q"}, "", false, "", "--tag needs a name without control characters"},
      {{"--no-store=yes", "--program", "q"}, "", false, "", "unknown option '--no-store=yes'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    DriveOptions options;
    std::string error;
    const bool ok = parse_drive_options(c.arguments, &options, &error);
    if (!c.error.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(options.store, c.store);
    EXPECT_EQ(options.no_store, c.no_store);
    EXPECT_EQ(options.tag, c.tag);
    // Each accepted case names the program "q", so parsing the store and tag must leave it alone.
    EXPECT_EQ(options.program, std::vector<std::string>{"q"});
  }
}

// ---- Files --------------------------------------------------------------------------------------

class DriverFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char name[] = "/tmp/qv_driver_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  // Only these four names are removed before rmdir. A test that leaves any other file makes rmdir
  // fail and the folder stay, so a new file name has to be added here.
  void TearDown() override {
    for (const char* f : {"/new", "/old", "/p.png", "/r.json"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }
  // stat succeeds for any kind of entry, so this says only that something is at the path.
  bool exists(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0;
  }
  std::string dir_;
};

// check_writable must not create a missing file, nor truncate or change one that is already there.
TEST_F(DriverFiles, WritableCheckLeavesNoTraceAndKeepsWhatWasThere) {
  std::string error;
  EXPECT_TRUE(check_writable(dir_ + "/new", &error)) << error;
  EXPECT_FALSE(exists(dir_ + "/new"));

  std::ofstream(dir_ + "/old") << "kept";
  EXPECT_TRUE(check_writable(dir_ + "/old", &error)) << error;
  std::ifstream old(dir_ + "/old");
  std::string content;
  // Reads one whitespace-delimited word, enough for the one-word content written above.
  old >> content;
  EXPECT_EQ(content, "kept");
}

TEST_F(DriverFiles, UnwritablePathsAreNamedInOneLine) {
  // A path in a missing folder, and a folder itself, which cannot be written as a file.
  for (const std::string& path : {dir_ + "/missing/r.json", dir_}) {
    std::string error;
    EXPECT_FALSE(check_writable(path, &error)) << path;
    EXPECT_NE(error.find("cannot write '" + path + "'"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST_F(DriverFiles, PngHoldsTheGivenPixels) {
  // 3 x 2 pixels, each one different, so a swapped channel, row or column shows.
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255,
                                    1,   2, 3, 40, 50, 60, 255, 255, 255};
  std::string error;
  ASSERT_TRUE(write_png(dir_ + "/p.png", 3, 2, rgb, &error)) << error;
  RgbImage image;
  // Reading the file back through the test's own PNG reader checks the written bytes, not just
  // that writing succeeded.
  ASSERT_TRUE(read_png_rgb(dir_ + "/p.png", &image));
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.rgb, rgb);

  EXPECT_FALSE(write_png(dir_ + "/missing/p.png", 3, 2, rgb, &error));
  EXPECT_NE(error.find("missing/p.png"), std::string::npos) << error;
  // 4 x 2 pixels need 24 bytes but only 18 are given, so the write is refused.
  EXPECT_FALSE(write_png(dir_ + "/p.png", 4, 2, rgb, &error)) << "size and pixels disagree";
}

// ---- What the program's window shows -----------------------------------------------------------
// Pictures drawn here from the font, the palette and the program's own texts, as its window shows
// them, then spoiled the ways a compositor, another window or the loop would.

struct Painter {
  Picture picture;
  // Each text row is 16 pixels high and the width is ScreenWidth; the default 25 rows give 400
  // pixels. Every pixel starts black.
  explicit Painter(int rows = 25) {
    picture.width = ScreenWidth;
    picture.height = rows * 16;
    picture.rgb.assign(static_cast<size_t>(picture.width) * picture.height * 3, 0);
  }
  // Pixels outside the picture are dropped, as a window too small for its text would crop it.
  void set(int x, int y, uint32_t rgb) {
    if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) return;
    // Pixels are stored row by row as R, G, B bytes, so (x, y) starts at byte (y * width + x) * 3;
    // size_t keeps the product from overflowing int.
    uint8_t* p = &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
    // The colour is 0xRRGGBB, and each shift takes one byte of it.
    p[0] = static_cast<uint8_t>(rgb >> 16);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb);
  }
  // Row and column are 1-based text cells of 8 x 16 pixels; row 6, column 23 starts at pixel x
  // 176, y 80. Each character's glyph is 16 bytes, one per pixel row, with bit 0x80 as the
  // leftmost pixel. Only lit pixels are painted, so the background stays as it was.
  Painter& text(int row, int column, std::string_view text, int colour) {
    // The palette entry is masked to its low 24 bits, the 0xRRGGBB form that set takes.
    const uint32_t ink = default_palette_entry(colour) & 0xFFFFFF;
    for (size_t i = 0; i < text.size(); ++i)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x)
          if (PackedGlyphs8x16[static_cast<uint8_t>(text[i]) * 16 + y] & (0x80 >> x))
            set((column - 1 + static_cast<int>(i)) * 8 + x, (row - 1) * 16 + y, ink);
    return *this;
  }
  Painter& fill(uint32_t rgb) {
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x) set(x, y, rgb);
    return *this;
  }
  // The cursor as an underline in a cell.
  Painter& cursor(int row, int column) {
    // Pixel row 14 of the cell, in grey 0xAAAAAA, stands for the cursor's underline.
    for (int x = 0; x < 8; ++x) set((column - 1) * 8 + x, (row - 1) * 16 + 14, 0xAAAAAA);
    return *this;
  }
  // The three title lines at rows 6 to 8, column 23, in palette colours 2, 3 and 5: the one
  // arrangement that the cases below accept as the title.
  Painter& title() {
    return text(6, 23, TitleLine1, 2).text(7, 23, TitleLine2, 3).text(8, 23, TitleLine3, 5);
  }
};

// The result line the screens are compared with; shows_result and shows_prompt take it as their
// expected text.
constexpr std::string_view Line = "Result:  5.493164E-02";
constexpr std::string_view Prompt = "Press any key to continue";

TEST(DriverScreens, EachScreenOnlyAsTheProgramDrawsIt) {
  struct Case {
    const char* name;
    Picture picture;
    bool title, result, prompt;
  };
  // Copied by value, so spoiling this picture leaves the other cases' titles whole.
  Painter spoiled_glyph = Painter().title();
  // One lit pixel of the title's first glyph gone.
  int lit = 0;
  while (!(PackedGlyphs8x16['Q' * 16 + lit / 8] & (0x80 >> lit % 8))) ++lit;
  // Column 23 and row 6 put that glyph's top-left corner at 22 * 8 and 5 * 16.
  spoiled_glyph.set(22 * 8 + lit % 8, 5 * 16 + lit / 8, 0);
  Painter loop_ink = Painter().title();
  // Pixel (100, 20) lies in text row 2, above the title, so one dot of colour 9 outside the title
  // is enough to make it not count.
  loop_ink.set(100, 20, default_palette_entry(9) & 0xFFFFFF);  // the loop's first character
  // Seven rows are 112 pixels, too few for title row 8, which is then cropped; eight rows are
  // enough. The result must match Line exactly in text and colour, so one differing digit fails.
  // The prompt counts only with the result line above it and nothing else drawn. A picture with no
  // pixels for its stated size must be refused, not read.
  const Case cases[] = {
      {"title", Painter().title().picture, true, false, false},
      {"title with the cursor below it", Painter().title().cursor(9, 1).picture, true, false, false},
      {"title rows alone (the driver reads 8 rows)", Painter(8).title().picture, true, false, false},
      {"too few rows for the title", Painter(7).title().picture, false, false, false},
      {"a compositor's uniform grey", Painter().fill(0xBEBEBE).picture, false, false, false},
      {"not drawn yet", Painter().picture, false, false, false},
      {"a glyph pixel missing", spoiled_glyph.picture, false, false, false},
      {"the loop has begun over the title", loop_ink.picture, false, false, false},
      {"title line in another colour",
       Painter().text(6, 23, TitleLine1, 3).text(7, 23, TitleLine2, 3).text(8, 23, TitleLine3, 5).picture,
       false, false, false},
      {"title one column over",
       Painter().text(6, 24, TitleLine1, 2).text(7, 24, TitleLine2, 3).text(8, 24, TitleLine3, 5).picture,
       false, false, false},
      {"result", Painter().text(7, 23, Line, 2).picture, false, true, false},
      {"result with the cursor below it", Painter().text(7, 23, Line, 2).cursor(8, 1).picture, false, true,
       false},
      {"another result", Painter().text(7, 23, "Result:  5.493165E-02", 2).picture, false, false, false},
      {"result in another colour", Painter().text(7, 23, Line, 3).picture, false, false, false},
      {"result with the loop's characters left", Painter().text(7, 23, Line, 2).text(12, 40, "#", 4).picture,
       false, false, false},
      {"prompt", Painter().text(7, 23, Line, 2).text(25, 1, Prompt, 2).picture, false, false, true},
      {"prompt with the cursor after it",
       Painter().text(7, 23, Line, 2).text(25, 1, Prompt, 2).cursor(25, 26).picture, false, false, true},
      {"prompt without the result", Painter().text(25, 1, Prompt, 2).picture, false, false, false},
      {"prompt with a stray character",
       Painter().text(7, 23, Line, 2).text(25, 1, Prompt, 2).text(20, 5, "x", 2).picture, false, false, false},
      {"a picture whose size and pixels disagree", Picture{ScreenWidth, 400, {}}, false, false, false},
  };
  // Every picture is tried against all three tests, so each case also shows which screens it must
  // not pass for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shows_title(c.picture), c.title);
    EXPECT_EQ(shows_result(c.picture, Line), c.result);
    EXPECT_EQ(shows_prompt(c.picture, Line), c.prompt);
  }
  // With an empty expected line, even a blank picture is not taken for a result screen.
  EXPECT_FALSE(shows_result(Painter().picture, "")) << "no result line: no result screen";
}

// ---- Results and their summary ------------------------------------------------------------------

TEST(DriverResults, ResultLines) {
  struct Case {
    const char* line;
    bool ok;
    double seconds;
  };
  // One space after "Result:" is enough, a number may begin with a dot, carry an exponent or be
  // negative, and anything after the number, or no number at all, is refused. "Result" is matched
  // case-sensitively.
  const Case cases[] = {
      {"Result:  14.21094", true, 14.21094},
      {"Result:  .0546875", true, 0.0546875},
      {"Result: -3.5", true, -3.5},  // past midnight the clock restarts
      {"Result:  1.5E+07", true, 1.5e7},
      {"Result: ", false, 0},
      {"Result:  ", false, 0},
      {"Result:  12.5 s", false, 0},
      {"Result:  abc", false, 0},
      {"Press any key to continue", false, 0},
      {"result:  1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts at -1 and is compared only when parsing succeeds, so what a failed parse leaves there
    // is not checked.
    double seconds = -1;
    EXPECT_EQ(parse_result_line(c.line, &seconds), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(seconds, c.seconds);
    }
  }
}

TEST(DriverResults, SummaryArithmetic) {
  struct Case {
    std::vector<double> seconds;
    double median, min, max, cv_percent;
  };
  // cv_percent is 100 times the sample deviation over the mean's magnitude. For {3, 1, 2}: the
  // squared deviations sum to 2, which over n - 1 = 2 gives 1, so cv is 100 * 1 / 2 = 50. One run
  // has no spread and gives cv 0.
  const Case cases[] = {
      {{14.0}, 14.0, 14.0, 14.0, 0.0},
      {{2.0, 2.0}, 2.0, 2.0, 2.0, 0.0},
      // Unsorted, odd: mean 2, sample deviation 1.
      {{3.0, 1.0, 2.0}, 2.0, 1.0, 3.0, 50.0},
      // Even: the middle two averaged; mean 2.5, sample deviation sqrt(5/3).
      {{4.0, 1.0, 3.0, 2.0}, 2.5, 1.0, 4.0, 100.0 * std::sqrt(5.0 / 3.0) / 2.5},
      // A run past midnight: the spread is taken over the mean's magnitude.
      {{-1.0, -3.0}, -2.0, -3.0, -1.0, 100.0 * std::sqrt(2.0) / 2.0},
  };
  for (const Case& c : cases) {
    const RunSummary s = summarise(c.seconds);
    EXPECT_EQ(s.runs, static_cast<int32_t>(c.seconds.size()));
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_DOUBLE_EQ(s.min, c.min);
    EXPECT_DOUBLE_EQ(s.max, c.max);
    // Compared to within 1e-9, since the deviation comes through a square root.
    EXPECT_NEAR(s.cv_percent, c.cv_percent, 1e-9);
  }
}

// Numbers are printed without trailing zeros and cv with two decimals. For the first set: mean
// 14.23438, sample deviation about 0.25471, so 0.25471 / 14.23438 gives 1.79%.
TEST(DriverResults, SummaryLine) {
  EXPECT_EQ(summary_line(summarise({14.21094, 14.5, 13.99219})),
            "Summary: runs=3 median=14.21094 min=13.99219 max=14.5 cv=1.79%");
  EXPECT_EQ(summary_line(summarise({.0546875})),
            "Summary: runs=1 median=0.0546875 min=0.0546875 max=0.0546875 cv=0.00%");
}

// ---- Where the runs happened --------------------------------------------------------------------

TEST(DriverRecord, GlReportAndCpuModel) {
  // A report of "key: value" lines; everything after the separator is kept, parentheses and commas
  // included.
  const GlContextInfo gl = parse_gl_info(
      "vendor: Mesa/X.org\nrenderer: llvmpipe (LLVM 15.0.6, 256 bits)\nversion: 4.5 (Compatibility "
      "Profile) Mesa 22.3.6\nswap_interval: 1\n");
  EXPECT_TRUE(gl.known);
  EXPECT_EQ(gl.vendor, "Mesa/X.org");
  EXPECT_EQ(gl.renderer, "llvmpipe (LLVM 15.0.6, 256 bits)");
  EXPECT_EQ(gl.version, "4.5 (Compatibility Profile) Mesa 22.3.6");
  EXPECT_EQ(gl.swap_interval, 1);
  // -1 is kept as -1 here; the JSON record below turns it into null.
  const GlContextInfo untold = parse_gl_info("vendor: V\nrenderer: R\nversion: 1.4\nswap_interval: -1\n");
  EXPECT_EQ(untold.swap_interval, -1);
  EXPECT_FALSE(parse_gl_info("").known) << "no report at all";
  EXPECT_EQ(untold.build.dirty, -1) << "a program that reports no build";
  EXPECT_EQ(untold.build.flags, "");

  // The program's own build after its OpenGL context, each fact as report_gl_context writes it.
  const GlContextInfo built = parse_gl_info(
      "vendor: V\nrenderer: R\nversion: 1.4\nswap_interval: 0\nbuild_commit: 0123abc\nbuild_dirty: yes\n"
      "build_compiler: GNU 12.2.0\nbuild_flags: -O2 -DNDEBUG -Wall\nbuild_type: Release\n");
  EXPECT_EQ(built.renderer, "R");
  EXPECT_EQ(built.build.commit, "0123abc");
  // "yes" gives 1, "no" gives 0, and anything else, or no line at all, gives -1.
  EXPECT_EQ(built.build.dirty, 1);
  EXPECT_EQ(built.build.compiler, "GNU 12.2.0");
  EXPECT_EQ(built.build.flags, "-O2 -DNDEBUG -Wall");
  EXPECT_EQ(built.build.type, "Release");
  EXPECT_EQ(parse_gl_info("build_dirty: no\n").build.dirty, 0);
  EXPECT_EQ(parse_gl_info("build_dirty: maybe\n").build.dirty, -1);
  // known is set only by the OpenGL lines, not by build lines alone.
  EXPECT_FALSE(parse_gl_info("build_type: Release\n").known) << "a build alone is no OpenGL report";

  // The value of the first "model name" line is taken; later processors are ignored. When there is
  // no such line, the result is empty.
  EXPECT_EQ(cpu_model_from("processor\t: 0\nvendor_id\t: X\nmodel name\t: Some CPU @ 3.00GHz\n"
                           "processor\t: 1\nmodel name\t: Other\n"),
            "Some CPU @ 3.00GHz");
  EXPECT_EQ(cpu_model_from("processor\t: 0\nHardware\t: board\n"), "");
}

TEST(DriverRecord, JsonDocumentHoldsEveryRunAndWhereItRan) {
  const std::vector<RunRecord> runs = {{"Result:  14.5", 14.5}, {"Result:  13.5", 13.5}};
  MachineInfo machine;
  // Quotes and a backslash check that record_json escapes strings, so parsing gives the exact text
  // back.
  machine.cpu_model = "CPU \"quoted\" \\ back";
  machine.cores = 2;
  machine.kernel = "Linux 6.1";
  // The program's build as it reported it; git could not tell its commit.
  GlContextInfo gl = parse_gl_info("vendor: V\xff\nrenderer: R\nversion: 4.5\nswap_interval: -1\n"
                                   "build_compiler: GNU 12.2.0\nbuild_flags: -O2\nbuild_type: Release\n");

  // The vendor above holds the byte 0xff, which is not valid UTF-8, and nlohmann::json::parse
  // rejects invalid UTF-8. The parse therefore succeeds only if record_json writes the byte in
  // some valid form.
  const std::string text = record_json({runs, summarise({14.5, 13.5}), machine, gl, ":90", {}});
  const nlohmann::json doc = nlohmann::json::parse(text);  // throws on invalid JSON
  ASSERT_EQ(doc["runs"].size(), 2u);
  // Runs are numbered from 1 in the record, so the second one is run 2.
  EXPECT_EQ(doc["runs"][1]["run"], 2);
  EXPECT_EQ(doc["runs"][1]["line"], "Result:  13.5");
  EXPECT_EQ(doc["runs"][1]["seconds"], 13.5);
  EXPECT_EQ(doc["summary"]["runs"], 2);
  // With two runs the median is their average: (14.5 + 13.5) / 2 = 14.0.
  EXPECT_EQ(doc["summary"]["median"], 14.0);
  EXPECT_EQ(doc["summary"]["min"], 13.5);
  EXPECT_EQ(doc["summary"]["max"], 14.5);
  EXPECT_EQ(doc["machine"]["cpu_model"], "CPU \"quoted\" \\ back");
  EXPECT_EQ(doc["machine"]["cores"], 2);
  EXPECT_EQ(doc["build"]["flags"], "-O2");
  EXPECT_EQ(doc["build"]["compiler"], "GNU 12.2.0");
  // The report has no build_commit and no build_dirty, so both are null rather than empty or -1.
  EXPECT_TRUE(doc["build"]["commit"].is_null());
  EXPECT_TRUE(doc["build"]["commit_dirty"].is_null());
  EXPECT_EQ(doc["format_version"], 3);
  EXPECT_EQ(doc["fingerprint"]["build_flags"], "-O2") << "the program's flags, in the fingerprint too";
  EXPECT_EQ(doc["fingerprint"]["gl_renderer"], "R");
  EXPECT_EQ(doc["fingerprint"]["cpu_cores"], 2);
  // The stored id must equal fingerprint_id computed again from the stored fingerprint object.
  EXPECT_EQ(doc["fingerprint_id"], fingerprint_id(doc["fingerprint"]));
  EXPECT_TRUE(doc["opengl"]["swap_interval"].is_null()) << "unknown is null, not -1";
  EXPECT_EQ(doc["opengl"]["renderer"], "R");
  EXPECT_EQ(doc["display"], ":90");

  // No report from the window: the whole opengl entry is null.
  const nlohmann::json none =
      nlohmann::json::parse(
          record_json({runs, summarise({14.5, 13.5}), machine, GlContextInfo{}, "", {}}));
  // Without a report there is no renderer, build or swap interval, so the whole entry is null.
  EXPECT_TRUE(none["opengl"].is_null());
  EXPECT_TRUE(none["build"]["flags"].is_null()) << "no report: the build is unknown, not the driver's";
  EXPECT_TRUE(none["fingerprint"]["gl_renderer"].is_null());
  // The fingerprint without a renderer and build must not hash to the same id as the one with
  // them.
  EXPECT_NE(none["fingerprint_id"], doc["fingerprint_id"]);
}

}  // namespace
