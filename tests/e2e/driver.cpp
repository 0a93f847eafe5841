// The driver behind tools/run, whole: it runs the shortened program twice on the test's Xvfb and
// its result lines, summary, JSON record and picture must agree with each other and with what the
// program showed; bad options are refused before anything runs, by the driver and by tools/run's
// own check alike; a failed, interrupted or unwritable run leaves the user's files as they were
// and nothing of its own; another copy of the program is warned about; the record's display
// details hold with no manager, a stale one, and openbox. Then the same runs on a display that
// others use too: after another client, beside one that keeps taking the focus, under a window
// manager with a compositor, and beside a second driver.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/png_file.h"
#include "tests/support/xvfb.h"
#include "tools/drive/options.h"
#include "tools/drive/screen_details.h"
#include "tools/noise/copies.h"
#include "tools/files/output_file.h"
#include "tools/recognition/result_line.h"
#include "tools/recognition/screens.h"
#include "tools/store/store.h"
#include "tools/record/record.h"
#include "tools/system/activity.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"

namespace {

using namespace e2e;

constexpr int DriveMs = 120000;  // two short runs with their start-ups, on a loaded machine

// What the record schema's validator (Debian's python3-jsonschema, run by the system's Python) says
// of a record: "" when the record is valid, else each problem on a line.
std::string schema_problems(const std::string& record) {
  const std::string script =
      "import json, sys, jsonschema\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "jsonschema.Draft7Validator.check_schema(schema)\n"
      "for e in jsonschema.Draft7Validator(schema).iter_errors(json.load(open(sys.argv[2]))):\n"
      "    print(list(e.absolute_path), e.message)\n";
  const std::string out = record + ".schema_check";
  const int status = std::system(("/usr/bin/python3 -c '" + script + "' '" QV_SOURCE_DIR "/docs/record.schema.json' '" +
                                  record + "' >'" + out + "' 2>&1").c_str());
  std::string problems = read_file(out);
  unlink(out.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problems += "the validator failed";
  return problems;
}

class Driver : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    char name[] = "/tmp/qv_drive_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    tmp_ = dir_ + "/tmp";  // the driver's own temporary files go here (TMPDIR)
    ASSERT_EQ(mkdir(tmp_.c_str(), 0755), 0);
  }
  void TearDown() override {
    for (const std::string& folder : {tmp_, dir_}) {
      for (const std::string& f : names(folder)) unlink((folder + "/" + f).c_str());
    }
    rmdir(tmp_.c_str());
    rmdir(dir_.c_str());
  }

  // What a folder holds, hidden files included.
  static std::set<std::string> names(const std::string& folder) { return folder_entries(folder); }

  // Starts qv_drive with the arguments; standard output and error go to files named after `tag`
  // (not a terminal), which finish_drive reads and removes.
  pid_t start_drive(const std::vector<std::string>& arguments, const std::string& tag = "",
                    const char* loop_limit = "20000") {
    return spawn(arguments, dir_ + "/out" + tag, dir_ + "/err" + tag, loop_limit, "");
  }

  // The same, standard output to `out` when it is named, on `display` when it is named.
  pid_t start(const std::vector<std::string>& arguments, const std::string& out = "",
              const std::string& display = "") {
    // With a display of its own: the whole loop, so there is time to lose the display.
    return spawn(arguments, out.empty() ? dir_ + "/out" : out, dir_ + "/err",
                 display.empty() ? "20000" : "5000000", display);
  }

  pid_t spawn(const std::vector<std::string>& arguments, const std::string& out_path,
              const std::string& err, const char* loop_limit, const std::string& display) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      setenv("QV_LOOP_LIMIT", loop_limit, 1);
      setenv("TMPDIR", tmp_.c_str(), 1);
      if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(QV_DRIVE_BINARY)};
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QV_DRIVE_BINARY, argv.data());
      _exit(127);
    }
    return pid;
  }

  Outcome finish(pid_t pid, int* signal_number = nullptr, const std::string& tag = "") {
    Outcome outcome;
    int status = 0;
    const bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, DriveMs);
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    } else if (WIFEXITED(status)) {
      outcome.code = WEXITSTATUS(status);
    } else if (signal_number != nullptr && WIFSIGNALED(status)) {
      *signal_number = WTERMSIG(status);
    }
    outcome.out = read_file(dir_ + "/out" + tag);
    outcome.err = read_file(dir_ + "/err" + tag);
    return outcome;
  }

  Outcome finish_drive(pid_t pid, const std::string& tag = "") {
    Outcome outcome = finish(pid, nullptr, tag);
    unlink((dir_ + "/out" + tag).c_str());
    unlink((dir_ + "/err" + tag).c_str());
    return outcome;
  }

  Outcome drive(const std::vector<std::string>& arguments, const std::string& out = "") {
    return finish(start(arguments, out));
  }

  // Two runs while another client takes the focus back every 20 ms: the keys still reach the
  // program, and the user's pointer stays where it was.
  void runs_beside_a_focus_thief();

  // Standard error's lines that are not the driver's warnings.
  static std::vector<std::string> not_warnings(const std::string& err) {
    std::vector<std::string> rest;
    for (const std::string& line : lines_of(err))
      if (line.rfind(std::string(QV_DRIVE_BINARY) + ": warning: ", 0) != 0) rest.push_back(line);
    return rest;
  }

  std::string dir_, tmp_;
};

TEST_F(Driver, TwoRunsGiveTheirLinesASummaryARecordAndThePicture) {
  const std::string json = dir_ + "/r.json", png = dir_ + "/p.png";
  const Outcome run = drive({"--runs", "2", "--json", json, "--screenshot", png, "--program",
                             QV_SHORT_BINARY});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(not_warnings(run.err), std::vector<std::string>{})
      << "progress or messages on a standard error that is no terminal";

  // Two result lines exactly as the program writes them, then the summary.
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  double seconds[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(parse_result_line(lines[i], &seconds[i])) << lines[i];
    EXPECT_EQ(lines[i].substr(0, 9), "Result:  ") << "two spaces: the sign position of a positive number";
    EXPECT_GE(seconds[i], 0.0);
  }
  ASSERT_EQ(run.out.back(), '\n');

  // The summary's arithmetic from the two lines: median = mean for two runs, and the sample
  // deviation of two values is their distance over the square root of two.
  double median = 0, low = 0, high = 0, cv = 0;
  int count = 0;
  ASSERT_EQ(std::sscanf(lines[2].c_str(), "Summary: runs=%d median=%lf min=%lf max=%lf cv=%lf%%", &count,
                        &median, &low, &high, &cv),
            5)
      << lines[2];
  const double mean = (seconds[0] + seconds[1]) / 2;
  EXPECT_EQ(count, 2);
  EXPECT_NEAR(median, mean, 1e-6 * mean + 1e-12);
  EXPECT_DOUBLE_EQ(low, std::min(seconds[0], seconds[1]));
  EXPECT_DOUBLE_EQ(high, std::max(seconds[0], seconds[1]));
  const double expected_cv = mean > 0 ? 100.0 * std::fabs(seconds[0] - seconds[1]) / std::sqrt(2.0) / mean : 0;
  EXPECT_NEAR(cv, expected_cv, 0.005 + 1e-9);

  // The record holds the same runs and summary, and where they ran.
  const nlohmann::json doc = nlohmann::json::parse(read_file(json));
  ASSERT_EQ(doc["runs"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(doc["runs"][i]["line"], lines[i]);
    EXPECT_EQ(doc["runs"][i]["seconds"].get<double>(), seconds[i]);
  }
  EXPECT_EQ(doc["summary"]["runs"], 2);
  EXPECT_DOUBLE_EQ(doc["summary"]["min"].get<double>(), low);
  EXPECT_DOUBLE_EQ(doc["summary"]["max"].get<double>(), high);
  EXPECT_NEAR(doc["summary"]["median"].get<double>(), median, 1e-6 * median + 1e-12);
  EXPECT_NEAR(doc["summary"]["cv_percent"].get<double>(), cv, 0.005 + 1e-9);
  EXPECT_GT(doc["machine"]["cores"].get<int>(), 0);
  EXPECT_FALSE(doc["machine"]["kernel"].get<std::string>().empty());
  EXPECT_FALSE(doc["build"]["compiler"].get<std::string>().empty());
  EXPECT_EQ(schema_problems(json), "");
  EXPECT_EQ(doc["format_version"], 3);
  EXPECT_EQ(doc["fingerprint"]["build_flags"], doc["build"]["flags"]);
  EXPECT_EQ(doc["fingerprint"]["gl_renderer"], doc["opengl"]["renderer"]);
  EXPECT_EQ(doc["fingerprint"]["screen_width"], doc["screen"]["width"]);
  EXPECT_EQ(doc["fingerprint"]["compositor"], false) << "no compositor on the test's server";
  EXPECT_EQ(doc["runs"][1]["position"], 2);
  EXPECT_EQ(doc["display"], std::getenv("DISPLAY"));
  // What the program's own window got from the server's OpenGL.
  ASSERT_TRUE(doc["opengl"].is_object()) << "no report from the program's window";
  EXPECT_FALSE(doc["opengl"]["vendor"].get<std::string>().empty());
  EXPECT_FALSE(doc["opengl"]["renderer"].get<std::string>().empty());
  EXPECT_FALSE(doc["opengl"]["version"].get<std::string>().empty());
  EXPECT_TRUE(doc["opengl"]["swap_interval"].is_null() || doc["opengl"]["swap_interval"].get<int>() >= 0);

  // What the record adds so that it stands on its own.
  EXPECT_EQ(doc["format"], "quorvane-result");
  const std::string time = doc["time"].get<std::string>();
  EXPECT_EQ(time.size(), 20u) << time;
  EXPECT_EQ(time.substr(10, 1) + time.substr(19), "TZ") << time;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(doc["host"], host);
  EXPECT_EQ(doc["program"], nlohmann::json({QV_SHORT_BINARY}));
  EXPECT_EQ(doc["result"]["unit"], "s");
  EXPECT_EQ(doc["result"]["lower_is_better"], true);
  EXPECT_GT(doc["machine"]["memory_bytes"].get<int64_t>(), 0);
  Display* d = test_display();
  EXPECT_EQ(doc["screen"]["width"], DisplayWidth(d, DefaultScreen(d)));
  EXPECT_EQ(doc["screen"]["height"], DisplayHeight(d, DefaultScreen(d)));
  EXPECT_EQ(doc["screen"]["depth"], DefaultDepth(d, DefaultScreen(d)));
  EXPECT_EQ(doc["window_manager"]["running"], false);
  EXPECT_EQ(doc["display_server"], "user") << "the test's server was not started for the run";
  EXPECT_TRUE(doc["load_before"]["1min"].is_number());
  for (int i = 0; i < 2; ++i) {
    const nlohmann::json& r = doc["runs"][i];
    EXPECT_GT(r["wall_seconds"].get<double>(), 0);
    EXPECT_GT(r["program_cpu_seconds"].get<double>(), 0) << "the program's own time";
    EXPECT_LT(r["program_cpu_seconds"].get<double>(), 2.0 * r["wall_seconds"].get<double>() + 1);
    EXPECT_GE(r["others_cpu_seconds"].get<double>(), 0);
  }
  // The warnings as standard error gave them are in the record, and every one of its lines.
  std::vector<std::string> warned;
  for (const std::string& line : lines_of(run.err))
    warned.push_back(line.substr(std::string(QV_DRIVE_BINARY).size() + 11));
  EXPECT_EQ(doc["warnings_summary"], nlohmann::json(warned));

  // The picture is the last run's result screen: its line in colour 2 on row 7 from column 23, to
  // the pixel, and nothing of the loop left around it.
  RgbImage image;
  ASSERT_TRUE(read_png_rgb(png, &image));
  ASSERT_EQ(image.width, 640);
  ASSERT_EQ(image.height, 400);
  EXPECT_EQ(text_mismatch(image, 7, 23, lines[1], palette_rgb(2)), "");
  EXPECT_EQ(ink_in_cells(image, 1, 6, 1, 80), 0);
  EXPECT_EQ(ink_in_cells(image, 7, 7, 1, 22), 0);
  EXPECT_EQ(ink_in_cells(image, 9, 25, 1, 80), 0);
}

// Each refusal: exit code 2, one line on standard error, and the program never started (it would
// have made the marker file).
TEST_F(Driver, BadOptionsAreRefusedBeforeAnythingRuns) {
  const std::string marker = dir_ + "/marker";
  const std::vector<std::vector<std::string>> cases = {
      {"--runs", "0"},
      {"--runs", "two"},
      {"--repeat", "2"},
      {"--json", dir_ + "/missing/r.json"},
      {"--screenshot", dir_},
      {"--screenshot", dir_ + "/p.jpg"},
      {"--json", dir_ + "/p.png", "--screenshot", dir_ + "/p.png"},
      {"--json", dir_ + "/r.json", "--screenshot", dir_ + "/./p.png", "--json", dir_ + "/p.png"},
      {"--versus", dir_ + "/missing"},
      {"--versus", QV_SOURCE_DIR "/README.md"},
      {"--warmup", "-1"},
      {"--threshold", "101"},
      {"--threshold", "1e1"},
      {"--until-decided", "2", "--runs", "3", "--versus", "/bin/true"},
      {"--fail-on-regression"},
      {"--json-versus", dir_ + "/b.json"},
      {"--versus", "/bin/true", "--json", "-"},
      {"--csv", "-"},
      {"--csv", dir_ + "/missing/t.csv"},
      {"--versus", "/bin/true", "--json", dir_ + "/a.json", "--csv", dir_ + "/a-versus.json"},
      {"--versus", "/bin/true", "--json", dir_ + "/a.json", "--json-versus", dir_ + "/missing/b.json"},
      {"--store="},
      {"--tag", "two\tlines"},
  };
  for (const std::vector<std::string>& options : cases) {
    SCOPED_TRACE(options[0] + " " + (options.size() > 1 ? options[1] : ""));
    // In the order tools/run gives them.
    std::vector<std::string> arguments = {"--program", "/usr/bin/touch"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    for (const char* a : {"--", marker.c_str()}) arguments.push_back(a);
    const Outcome run = drive(arguments);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    struct stat s;
    EXPECT_NE(stat(marker.c_str(), &s), 0) << "the program ran";

    // tools/run refuses the same before it installs or builds anything, in the same words.
    std::string command = "source '" QV_SOURCE_DIR "/tools/run_options.sh' && check_run_options";
    for (const std::string& o : options) command += " '" + o + "'";
    const std::string err = dir_ + "/shell_err";
    const int code = std::system(("bash -c \"" + command + "\" 2>" + err).c_str());
    EXPECT_NE(code, 0);
    const std::string prefix = std::string(QV_DRIVE_BINARY) + ": ";
    EXPECT_EQ(read_file(err), "tools/run: " + run.err.substr(std::min(run.err.size(), prefix.size())));
    unlink(err.c_str());
  }
  EXPECT_EQ(names(dir_), std::set<std::string>({"tmp", "out", "err"})) << "a check left a file";

  // The real tools/run: refused at once, with exit code 2.
  const std::string err = dir_ + "/shell_err";
  const int status = std::system(("'" QV_SOURCE_DIR "/tools/run' --runs 0 2>" + err).c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  EXPECT_EQ(read_file(err), "tools/run: --runs needs a whole number from 1 to 999999999, not '0'\n");
  unlink(err.c_str());
}

// ---- The program's screens as the driver knows them ------------------------------------------------

Picture as_picture(const RgbImage& image) { return Picture{image.width, image.height, image.rgb}; }

// The screens the driver waits for, read from the real program's window at each of its waits: each
// is recognised there, and only there. (A key before a wait has begun is not counted, so each
// screen gets up to three.)
TEST_F(Driver, KnowsEachScreenOfTheRealProgram) {
  Program program;
  ASSERT_TRUE(launch(&program, {}, QV_SHORT_BINARY, {"QV_LOOP_LIMIT=2000"}));
  const Window w = wait_window();
  ASSERT_NE(w, 0u);
  Picture seen;
  const auto shows = [&](const std::function<bool(const Picture&)>& check) {
    return wait_until([&] { return check(seen = as_picture(picture(w))); }, 5000);
  };
  EXPECT_TRUE(shows([](const Picture& p) { return shows_title(p); }));

  for (int attempt = 0; attempt < 3 && program.output.find('\n') == std::string::npos; ++attempt) {
    tap(w, XK_space);
    wait_until([&] { return has_exited(&program) || program.output.find('\n') != std::string::npos; },
               LoopStartMs);
  }
  const std::vector<std::string> lines = lines_of(program.output);
  ASSERT_FALSE(lines.empty()) << "no result line";
  const std::string line = lines[0];
  EXPECT_TRUE(shows([&](const Picture& p) { return shows_result(p, line); }));
  EXPECT_FALSE(shows_title(seen));
  EXPECT_FALSE(shows_prompt(seen, line));

  for (int attempt = 0; attempt < 3 && !shows_prompt(seen, line); ++attempt) {
    tap(w, XK_space);
    shows([&](const Picture& p) { return shows_prompt(p, line); });
  }
  EXPECT_TRUE(shows_prompt(seen, line));
  EXPECT_FALSE(shows_result(seen, line));
  EXPECT_FALSE(shows_result(seen, "Result:  1")) << "another result";

  for (int attempt = 0; attempt < 3 && !has_exited(&program); ++attempt) {
    tap(w, XK_space);
    wait_exit(&program, 3000);
  }
  EXPECT_EQ(exit_code(program), 0);
  stop(&program);
}

// ---- Others on the same display ------------------------------------------------------------------

// Two runs of the short program, each its result line, then the summary.
void expect_two_runs(const Outcome& run) {
  EXPECT_EQ(run.code, 0) << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out << run.err;
  for (int i = 0; i < 2; ++i) {
    double seconds = 0;
    EXPECT_TRUE(parse_result_line(lines[i], &seconds)) << lines[i];
  }
  EXPECT_EQ(lines[2].rfind("Summary: runs=2 ", 0), 0u) << lines[2];
}

// Another client of the display, on its own connection and thread: a window beside the program's
// that takes the input focus once it shows and, with keep_taking, again every 20 ms until stop;
// when it ends, no window has the focus.
class OtherClient {
 public:
  explicit OtherClient(bool keep_taking) {
    thread_ = std::thread([this, keep_taking] { run(keep_taking); });
  }
  ~OtherClient() { stop(); }
  // Until it has held the focus: false if it never did.
  bool wait_for_focus() { return wait_until([&] { return held_.load() > 0; }, 10000); }
  // Ends the client (its window goes with its connection); how often it found the focus its own.
  int stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return held_.load();
  }

 private:
  void run(bool keep_taking) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 700, 500, 200, 150, 0, 0, 0xFFFFFF);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = 700;
    hints.y = 500;
    hints.width = 200;
    hints.height = 150;
    XSetWMNormalHints(d, w, &hints);
    XStoreName(d, w, "other client");
    XMapRaised(d, w);
    XSync(d, False);
    bool taken = false;
    int unmapped = 0;
    while (!stopping_) {
      // Focus only a viewable window: anything else is a protocol error.
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(d, w, &attributes)) break;
      // A manager still starting up may drop the request to map: ask again.
      if (attributes.map_state == IsUnmapped && ++unmapped % 25 == 0) XMapRaised(d, w);
      if (attributes.map_state == IsViewable && (keep_taking || !taken)) {
        // As many programs do: when this window goes, the focus goes nowhere.
        XSetInputFocus(d, w, RevertToNone, CurrentTime);
        taken = true;
      }
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(d, &focus, &revert);
      if (focus == w) ++held_;
      usleep(20000);
    }
    XCloseDisplay(d);
  }

  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> held_{0};
};

bool pointer_at(int* x, int* y) {
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned mask = 0;
  return XQueryPointer(test_display(), DefaultRootWindow(test_display()), &root, &child, x, y, &wx,
                       &wy, &mask);
}

void Driver::runs_beside_a_focus_thief() {
  mouse_move(1100, 900);
  int x = 0, y = 0;
  ASSERT_TRUE(wait_until([&] { return pointer_at(&x, &y) && x == 1100 && y == 900; }, 5000));
  OtherClient thief(true);
  ASSERT_TRUE(thief.wait_for_focus());
  const Outcome run = drive({"--runs", "2", "--program", QV_SHORT_BINARY});
  const int held = thief.stop();
  expect_two_runs(run);
  EXPECT_GT(held, 10) << "the other client did not hold the focus during the runs";
  ASSERT_TRUE(pointer_at(&x, &y));
  EXPECT_EQ(x, 1100);
  EXPECT_EQ(y, 900);
}

// A client that held the focus and ended leaves the focus nowhere; each run of two rounds still
// finds its own window and starts.
TEST_F(Driver, RunsGoOnAfterAnotherClientRanOnTheDisplay) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      OtherClient other(false);
      ASSERT_TRUE(other.wait_for_focus());
    }
    ASSERT_TRUE(wait_until([] {
      Window focus = 1;
      int revert = 0;
      XGetInputFocus(test_display(), &focus, &revert);
      return focus == None;
    }, 5000)) << "the focus did not go nowhere with the other client";
    expect_two_runs(drive({"--runs", "2", "--program", QV_SHORT_BINARY}));
  }
}

// Two drivers at once on one display, the second started while the first one's window is up (its
// loop made long enough to be sure): each drives its own program's window to its end.
TEST_F(Driver, TwoDriversOnOneDisplayEachDriveTheirOwnWindow) {
  const pid_t first = start_drive({"--runs", "2", "--program", QV_SHORT_BINARY}, "1", "1000000");
  const bool first_up = wait_until([] { return find_window_by_name(WindowName) != 0; }, StartupMs);
  const pid_t second = start_drive({"--runs", "2", "--program", QV_SHORT_BINARY}, "2");
  const Outcome one = finish_drive(first, "1");
  const Outcome two = finish_drive(second, "2");
  ASSERT_TRUE(first_up);
  expect_two_runs(one);
  expect_two_runs(two);
}

TEST_F(Driver, KeysReachTheProgramWhileAnotherClientKeepsTakingTheFocus) {
  runs_beside_a_focus_thief();
}

// ---- Under a window manager (last: the manager stays up for the rest of the process) ------------

// A compositor's copy of a new window reads as one flat colour for a moment; it must not pass for
// a screen of the program's. The picture is still the program's result screen.
class DriverManaged : public Driver {
 protected:
  void SetUp() override {
    Driver::SetUp();
    ASSERT_TRUE(window_manager_start());
  }
};

TEST_F(DriverManaged, KeysReachTheProgramWhileAnotherClientKeepsTakingTheFocus) {
  runs_beside_a_focus_thief();
}

TEST_F(DriverManaged, UnderACompositorTheRunsAndThePictureComeThrough) {
  const pid_t compositor = fork();
  if (compositor == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execlp("picom", "picom", "--config", "/dev/null", "--backend", "xrender", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(compositor, 0);
  Display* d = test_display();
  const Atom selection = XInternAtom(d, "_NET_WM_CM_S0", False);
  const bool composited = wait_until([&] { return XGetSelectionOwner(d, selection) != None; }, 15000);
  Outcome run;
  const std::string png = dir_ + "/p.png";
  if (composited) run = drive({"--runs", "2", "--screenshot", png, "--program", QV_SHORT_BINARY});
  kill(compositor, SIGTERM);
  waitpid(compositor, nullptr, 0);
  ASSERT_TRUE(composited) << "the compositor did not start";
  expect_two_runs(run);
  const std::vector<std::string> lines = lines_of(run.out);
  RgbImage image;
  ASSERT_TRUE(read_png_rgb(png, &image));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(text_mismatch(image, 7, 23, lines[1], palette_rgb(2)), "");
}

// Each series goes to the results store: the record whole, as the file has it, with its tag. A
// store that fails loses nothing else: the lines are printed and the record written, then one line
// says the series was not stored, and the exit code is 1.
TEST_F(Driver, EverySeriesGoesToTheStoreAndAFailingStoreLosesNothing) {
  const std::string json = dir_ + "/r.json", store = dir_ + "/results.sqlite";
  Outcome run = drive({"--json", json, "--store", store, "--tag", "before-update", "--program", QV_SHORT_BINARY});
  ASSERT_EQ(run.code, 0) << run.err;
  {
    std::string error;
    StoreHandle opened = open_store(store, StoreAccess::existing, &error);
    ASSERT_TRUE(opened) << error;
    std::vector<StoredSeries> list;
    ASSERT_TRUE(list_series(opened.get(), {}, &list, &error)) << error;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tag, "before-update");
    EXPECT_EQ(list[0].record["tag"], "before-update");  // the record file says it too
    EXPECT_EQ(list[0].series_id, list[0].record["series_id"]);
    EXPECT_EQ(list[0].runs, 1);
    double seconds = 0;
    ASSERT_TRUE(parse_result_line(lines_of(run.out).at(0), &seconds));
    EXPECT_EQ(list[0].seconds, std::vector<double>{seconds});
    std::string text;
    bool found = false;
    ASSERT_TRUE(get_record_text(opened.get(), list[0].id, &text, &found, &error)) << error;
    EXPECT_EQ(text, read_file(json));
  }

  // As tools/run starts it: the store the environment names, unless --no-store.
  const std::string chosen = dir_ + "/chosen/results.sqlite";
  setenv("QV_DRIVE_STORE_BY_DEFAULT", "1", 1);
  setenv("QUORVANE_STORE", chosen.c_str(), 1);
  run = drive({"--no-store", "--program", QV_SHORT_BINARY});
  EXPECT_EQ(run.code, 0) << run.err;
  struct stat s;
  EXPECT_NE(stat(chosen.c_str(), &s), 0) << "stored despite --no-store";
  run = drive({"--program", QV_SHORT_BINARY});
  unsetenv("QV_DRIVE_STORE_BY_DEFAULT");
  unsetenv("QUORVANE_STORE");
  EXPECT_EQ(run.code, 0) << run.err;
  {
    std::string error;
    StoreHandle opened = open_store(chosen, StoreAccess::existing, &error);
    ASSERT_TRUE(opened) << error;
    std::vector<StoredSeries> list;
    ASSERT_TRUE(list_series(opened.get(), {}, &list, &error)) << error;
    EXPECT_EQ(list.size(), 1u);
  }

  // A store that is not one: the user's notes stay as they were.
  const std::string notes = dir_ + "/notes.sqlite";
  std::ofstream(notes) << "the user's notes";
  unlink(json.c_str());
  run = drive({"--runs", "2", "--json", json, "--store", notes, "--program", QV_SHORT_BINARY});
  EXPECT_EQ(run.code, 1);
  expect_two_runs(Outcome{0, run.out, ""});
  EXPECT_EQ(not_warnings(run.err),
            std::vector<std::string>{std::string(QV_DRIVE_BINARY) + ": the series was not stored: store '" + notes +
                                     "': not an SQLite database; it was left as it is"});
  const nlohmann::json record = nlohmann::json::parse(read_file(json), nullptr, false);
  ASSERT_FALSE(record.is_discarded());
  EXPECT_EQ(record["runs"].size(), 2u);
  EXPECT_EQ(read_file(notes), "the user's notes");
  EXPECT_EQ(names(tmp_), std::set<std::string>{}) << "the OpenGL report file stayed";
  std::error_code ignored;
  std::filesystem::remove_all(dir_ + "/chosen", ignored);
}

// A run that fails leaves the user's files as they were, and no temporary file anywhere.
TEST_F(Driver, AFailedRunOverwritesNothing) {
  const std::string json = dir_ + "/r.json", png = dir_ + "/p.png";
  std::ofstream(json) << "the user's record";
  std::ofstream(png) << "the user's picture";
  const Outcome run = drive({"--json", json, "--screenshot", png, "--program", "/bin/false"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(not_warnings(run.err).size(), 1u) << run.err;
  EXPECT_EQ(read_file(json), "the user's record");
  EXPECT_EQ(read_file(png), "the user's picture");
  EXPECT_EQ(names(dir_), std::set<std::string>({"tmp", "out", "err", "r.json", "p.png"}));
  EXPECT_EQ(names(tmp_), std::set<std::string>{}) << "the OpenGL report file stayed";
}

// "--json -": the record alone on standard output, the result lines and summary on standard error.
TEST_F(Driver, RecordOnStandardOutput) {
  const Outcome run = drive({"--json", "-", "--program", QV_SHORT_BINARY});
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << run.out;
  ASSERT_EQ(doc["runs"].size(), 1u);
  const std::vector<std::string> lines = not_warnings(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_EQ(lines[0], doc["runs"][0]["line"]);
  EXPECT_EQ(lines[1].rfind("Summary: runs=1 ", 0), 0u) << lines[1];
  EXPECT_EQ(names(dir_), std::set<std::string>({"tmp", "out", "err"})) << "a file named '-'";
}

// A record or a result line that cannot be written is an error with the system's reason.
TEST_F(Driver, WhatCannotBeWrittenIsAnError) {
  Outcome run = drive({"--json", "/dev/full", "--program", QV_SHORT_BINARY});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(not_warnings(run.err),
            std::vector<std::string>{std::string(QV_DRIVE_BINARY) + ": cannot write '/dev/full': No space left on device"});

  // The picture fails as it is written (a full disk, here a link to the full device): the record,
  // made whole first, must not replace the user's.
  const std::string json = dir_ + "/r.json", full = dir_ + "/full.png";
  std::ofstream(json) << "the user's record";
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  run = drive({"--json", json, "--screenshot", full, "--program", QV_SHORT_BINARY});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(not_warnings(run.err), std::vector<std::string>{std::string(QV_DRIVE_BINARY) + ": cannot write '" +
                                                            full + "': No space left on device"});
  EXPECT_EQ(read_file(json), "the user's record");
  EXPECT_EQ(names(dir_), std::set<std::string>({"tmp", "out", "err", "r.json", "full.png"}));
  EXPECT_NE(run.err.find(std::string(QV_DRIVE_BINARY) + ": warning: '" + full +
                         "' is a link to the device '/dev/full'; writing there\n"),
            std::string::npos)
      << "a link followed to a device is said: " << run.err;

  run = drive({"--runs", "2", "--program", QV_SHORT_BINARY}, "/dev/full");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(not_warnings(run.err),
            std::vector<std::string>{std::string(QV_DRIVE_BINARY) +
                                     ": cannot write the result of run 1: No space left on device"});
  EXPECT_EQ(names(tmp_), std::set<std::string>{});
}

// Where the record goes. A path that names the driver's standard output or error writes through
// that descriptor, so a log the shell opened for appending keeps what it held; a FIFO gets the
// record once a reader has it open, and without one the driver gives up with the reason; another
// user's link in a folder anyone can write to is refused before anything runs.
TEST_F(Driver, StreamsFifosAndLinksAsTheRecordsPlace) {
  struct Stream {
    std::string path;
    int descriptor;
  };
  const Stream streams[] = {{"/dev/stdout", 1}, {"/dev/fd/1", 1}, {"/proc/self/fd/1", 1}, {"/dev/stderr", 2}};
  const std::string log = dir_ + "/runs.log";
  for (const Stream& c : streams) {
    SCOPED_TRACE(c.path);
    std::ofstream(log) << "earlier line\n";
    const pid_t pid = fork();
    if (pid == 0) {
      const int appending = open(log.c_str(), O_WRONLY | O_APPEND);
      const int other = open((dir_ + (c.descriptor == 1 ? "/err" : "/out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(appending, c.descriptor);
      dup2(other, c.descriptor == 1 ? STDERR_FILENO : STDOUT_FILENO);
      setenv("QV_LOOP_LIMIT", "20000", 1);
      setenv("TMPDIR", tmp_.c_str(), 1);
      execl(QV_DRIVE_BINARY, QV_DRIVE_BINARY, "--json", c.path.c_str(), "--program", QV_SHORT_BINARY,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const Outcome run = finish(pid);
    ASSERT_EQ(run.code, 0) << run.err << run.out;
    const std::string text = read_file(log);
    ASSERT_EQ(text.rfind("earlier line\n", 0), 0u) << "the log was replaced: " << text;
    const size_t record = text.find("\n{\n");
    ASSERT_NE(record, std::string::npos) << text;
    const nlohmann::json doc = nlohmann::json::parse(text.substr(record + 1), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    if (c.descriptor == 1) {
      // The result line and the summary went to the log first, as without --json.
      const std::vector<std::string> before = lines_of(text.substr(0, record + 1));
      ASSERT_EQ(before.size(), 3u) << text;
      EXPECT_EQ(before[1], doc["runs"][0]["line"]);
      EXPECT_EQ(before[2].rfind("Summary: runs=1 ", 0), 0u);
    }
    EXPECT_EQ(names(dir_), std::set<std::string>({"tmp", c.descriptor == 1 ? "err" : "out", "runs.log"}));
    unlink((dir_ + "/out").c_str());
    unlink((dir_ + "/err").c_str());
  }

  const std::string fifo = dir_ + "/record.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No reader: the driver says so and ends, instead of waiting for ever.
  Outcome run = drive({"--json", fifo, "--program", QV_SHORT_BINARY});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(not_warnings(run.err).back(), std::string(QV_DRIVE_BINARY) + ": cannot write '" + fifo +
                                              "': no program opened the FIFO for reading within " +
                                              std::to_string(FifoReaderWaitMs / 1000) + " s");
  // A reader: it gets the record.
  const std::string got = dir_ + "/got";
  const pid_t reader = fork();
  if (reader == 0) {
    const int in = open(fifo.c_str(), O_RDONLY);
    const int out = open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char buffer[4096];
    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) {
      if (write(out, buffer, static_cast<size_t>(n)) != n) _exit(1);
    }
    _exit(0);
  }
  run = drive({"--json", fifo, "--program", QV_SHORT_BINARY});
  EXPECT_EQ(run.code, 0) << run.err;
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return waitpid(reader, &status, WNOHANG) == reader; }, DriveMs));
  EXPECT_FALSE(nlohmann::json::parse(read_file(got), nullptr, false).is_discarded()) << read_file(got);
  unlink(got.c_str());
  unlink(fifo.c_str());
  unlink(log.c_str());

  // Another user's link in a shared folder (only root can give a link away).
  if (geteuid() == 0) {
    const std::string shared = dir_ + "/shared", link = shared + "/r.json", marker = dir_ + "/marker";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::ofstream(dir_ + "/victim") << "kept";
    ASSERT_EQ(symlink((dir_ + "/victim").c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 4242, 4242), 0);
    run = drive({"--json", link, "--program", "/usr/bin/touch", "--", marker});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, std::string(QV_DRIVE_BINARY) + ": refusing to write '" + link + "': '" + link +
                           "' is a link of another user (uid 4242) in a folder that others can write to\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program ran";
    EXPECT_EQ(read_file(dir_ + "/victim"), "kept");
    unlink(link.c_str());
    rmdir(shared.c_str());
    unlink((dir_ + "/victim").c_str());
  }
  EXPECT_EQ(names(tmp_), std::set<std::string>{});
}

// Interrupted in the middle of a series: the program is stopped, nothing is written, nothing of
// the driver's stays behind, and one line says what happened.
TEST_F(Driver, AnInterruptedSeriesLeavesNothing) {
  const std::string json = dir_ + "/r.json";
  const pid_t pid = start({"--runs", "3", "--json", json, "--program", QV_SHORT_BINARY});
  ASSERT_TRUE(wait_until([] { return find_window_by_name("Quorvane") != 0; }, StartupMs));
  kill(pid, SIGINT);
  int signal_number = 0;
  const Outcome run = finish(pid, &signal_number);
  EXPECT_EQ(signal_number, SIGINT) << "ended by the signal it got";
  EXPECT_EQ(not_warnings(run.err), std::vector<std::string>{std::string(QV_DRIVE_BINARY) +
                                                            ": interrupted (SIGINT) during run 1 of 3; no file was written"});
  EXPECT_EQ(names(tmp_), std::set<std::string>{}) << "the OpenGL report file stayed";
  EXPECT_EQ(names(dir_), std::set<std::string>({"tmp", "out", "err"}));
  EXPECT_TRUE(wait_until([] { return find_window_by_name("Quorvane") == 0; }, StartupMs))
      << "the program was left running";
}

// The driver ended by a signal at each stage of a run. The program goes with it within a bounded
// time whatever the signal (a SIGKILL runs no handler of the driver's), and nothing of the driver's
// stays in its temporary folder: a handled signal removes it at once, and what a SIGKILL left the
// next driver removes as it starts.
TEST_F(Driver, TheProgramEndsWithItsDriverAndNothingStays) {
  // Orphans come to the test, which can then wait for the program itself.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  enum Stage { BeforeTitle, Loop, Prompt };
  const char* stage_names[] = {"before the title", "during the loop", "at the result"};
  for (Stage stage : {BeforeTitle, Loop, Prompt}) {
    for (int signal_number : {SIGKILL, SIGQUIT, SIGTERM}) {
      SCOPED_TRACE(std::string(stage_names[stage]) + ", " + strsignal(signal_number));
      pid_t driver = -1, program = -1;
      // The driver is held still (SIGSTOP) once the stage is reached, so that it is the one named;
      // at the result the driver may have pressed its way out before that, and is started again.
      bool held = false;
      for (int attempt = 0; attempt < 5 && !held; ++attempt) {
        if (driver > 0) {
          kill(driver, SIGKILL);
          waitpid(driver, nullptr, 0);
          while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        }
        // The loop must outlast the test's look at it.
        driver = spawn({"--json", dir_ + "/r.json", "--program", QV_SHORT_BINARY}, dir_ + "/out", dir_ + "/err",
                       stage == Loop ? "5000000" : "20000", "");
        const std::string children = "/proc/" + std::to_string(driver) + "/task/" + std::to_string(driver) + "/children";
        ASSERT_TRUE(wait_until([&] { return std::istringstream(read_file(children)) >> program ? true : false; }, StartupMs));
        bool reached = true;
        if (stage == Loop) {
          reached = wait_until([] {
            const Window w = find_window_by_name("Quorvane");
            return w != 0 && rows_lit(w, 1, 2);
          }, StartupMs);
        } else if (stage == Prompt) {
          reached = wait_until([&] { return read_file(dir_ + "/out").find("Result:") != std::string::npos; }, DriveMs);
        }
        ASSERT_TRUE(reached);
        kill(driver, SIGSTOP);
        const std::string stat = read_file("/proc/" + std::to_string(program) + "/stat");
        held = !stat.empty() && stat.find(") Z") == std::string::npos;
      }
      ASSERT_TRUE(held) << "the program always ended before the driver could be held";

      kill(driver, signal_number);
      kill(driver, SIGCONT);
      int status = 0;
      ASSERT_TRUE(wait_until([&] { return waitpid(driver, &status, WNOHANG) == driver; }, DriveMs));
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "ended by the signal it got";
      // Ended and reaped: by the test once it is an orphan, or by the driver itself if it was still
      // running when its handler had killed the program.
      const bool program_ended = wait_until([&] {
        return waitpid(program, nullptr, WNOHANG) == program || read_file("/proc/" + std::to_string(program) + "/stat").empty();
      }, 10000);
      EXPECT_TRUE(program_ended) << "the program stayed after its driver";
      if (!program_ended) {
        kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
      }
      EXPECT_TRUE(wait_until([] { return find_window_by_name("Quorvane") == 0; }, StartupMs)) << "its window stayed";
      const std::string err = read_file(dir_ + "/err");
      if (signal_number == SIGKILL) {
        // The next driver, even one that only checks its options, removes what this one left.
        finish_drive(start_drive({"--check", "--program", QV_SHORT_BINARY}, "_next"), "_next");
      } else {
        EXPECT_NE(err.find(std::string(": interrupted (") + (signal_number == SIGQUIT ? "SIGQUIT" : "SIGTERM") +
                           ") during run 1 of 1; no file was written"),
                  std::string::npos)
            << err;
      }
      EXPECT_EQ(names(tmp_), std::set<std::string>{}) << "the driver's temporary files stayed";
      EXPECT_EQ(names(dir_), std::set<std::string>({"tmp", "out", "err"})) << "a record was written";
      for (const std::string& f : names(tmp_)) unlink((tmp_ + "/" + f).c_str());
    }
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The display goes away in the middle of a series: one line of the driver's says so, it ends with
// exit code 1, and nothing is written or left behind.
TEST_F(Driver, ALostDisplayIsSaidInOneLine) {
  XvfbServer server;
  ASSERT_TRUE(xvfb_start(&server));
  const std::string display = ":" + std::to_string(server.display_number);
  const pid_t pid = start({"--runs", "2", "--json", dir_ + "/r.json", "--program", QV_SHORT_BINARY}, "", display);
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  const auto window_up = [&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool found = false;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name != nullptr) {
          found = std::string(name) == "Quorvane";
          XFree(name);
        }
      }
      if (children != nullptr) XFree(children);
    }
    return found;
  };
  const bool up = wait_until(window_up, StartupMs);
  XCloseDisplay(d);
  xvfb_stop(&server);
  ASSERT_TRUE(up);
  const Outcome run = finish(pid);
  EXPECT_EQ(run.code, 1);
  std::vector<std::string> driver_lines;
  for (const std::string& line : not_warnings(run.err))
    if (line.rfind(QV_DRIVE_BINARY, 0) == 0) driver_lines.push_back(line);
  EXPECT_EQ(driver_lines, std::vector<std::string>{std::string(QV_DRIVE_BINARY) + ": lost the display " + display})
      << run.err;
  EXPECT_EQ(names(tmp_), std::set<std::string>{});
  EXPECT_EQ(names(dir_), std::set<std::string>({"tmp", "out", "err"}));
}

// Other copies of the program are judged by the processor time they use during a run: a busy one
// is warned about, on standard error and in the record, and with --fail-on-noise the sitting ends
// with 3; an idle one left open is recorded but does not compete.
TEST_F(Driver, AnotherQuorvaneIsJudgedByTheTimeItUses) {
  const auto copy = [](const char* name, bool busy) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_NAME, name);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!busy) for (;;) pause();
      volatile uint64_t spin = 0;
      for (;;) spin = spin + 1;
    }
    return pid;
  };
  const pid_t idle = copy("quorvane_idle", false);
  const pid_t busy = copy("quorvane_busy", true);
  // Named once they run.
  ASSERT_TRUE(wait_until([&] {
    return read_file("/proc/" + std::to_string(idle) + "/comm") == "quorvane_idle\n" &&
           read_file("/proc/" + std::to_string(busy) + "/comm") == "quorvane_busy\n";
  }, 5000));
  const std::string json = dir_ + "/r.json";
  const Outcome run = drive({"--json", json, "--fail-on-noise", "--program", QV_SHORT_BINARY});
  for (const pid_t pid : {idle, busy}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(run.code, 3) << "a noise warning with --fail-on-noise\n" << run.err;
  const std::string warning = "run 1: other copies of Quorvane used ";
  const std::string prefix = std::string(QV_DRIVE_BINARY) + ": warning: ";
  std::string copy_line;
  for (const std::string& line : lines_of(run.err))
    if (line.rfind(prefix + warning, 0) == 0) copy_line = line;
  const nlohmann::json doc = nlohmann::json::parse(read_file(json));
  EXPECT_EQ(schema_problems(json), "");
  // Both copies are in the record, each with the time it used during the run: the idle one next to
  // none, the busy one what the machine gave it (on a machine this loaded, maybe little).
  const auto& seen = doc["runs"][0]["other_programs"];
  const auto& used = doc["runs"][0]["other_programs_cpu_seconds"];
  ASSERT_EQ(seen.size(), used.size());
  double idle_used = -1, busy_used = -1;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == idle) idle_used = used[i].get<double>();
    if (seen[i] == busy) busy_used = used[i].get<double>();
  }
  EXPECT_GE(idle_used, 0) << seen;
  EXPECT_LT(idle_used, 0.05);
  EXPECT_GT(busy_used, 0.05) << seen;
  // Warned about exactly when the copies together used more than their share of a core over the
  // run; a copy named only when it used time of its own.
  const double wall = doc["runs"][0]["wall_seconds"].get<double>();
  double share = 0;
  for (size_t i = 0; i < seen.size(); ++i) share += used[i].get<double>() / wall;
  EXPECT_EQ(!copy_line.empty(), share > OtherCopyShareWarning) << share << ": " << run.err;
  EXPECT_EQ(copy_line.find(" " + std::to_string(idle) + ","), std::string::npos) << copy_line;
  EXPECT_EQ(copy_line.find(" " + std::to_string(idle) + ")"), std::string::npos) << copy_line;
  bool recorded = copy_line.empty();
  for (const auto& w : doc["warnings"]) recorded |= w.get<std::string>().rfind(warning, 0) == 0;
  EXPECT_TRUE(recorded) << doc["warnings"];
}

// ---- Two programs in one sitting --------------------------------------------------------------------

// The short program against its slower twin (ten times the passes, built with other flags): a
// warm-up of each, discarded, then four runs each in ABBA order, each line labelled; the summaries
// and the verdict; one record per program, each with its own build and its partner's id; the table
// of runs in the order they ran; and with --fail-on-regression the exit code 4.
TEST_F(Driver, VersusRunsBothInAbbaOrderAndJudges) {
  const std::string json = dir_ + "/a.json", csv = dir_ + "/t.csv";
  const std::string store = dir_ + "/results.sqlite";
  const pid_t pid = start_drive({"--runs", "4", "--warmup", "1", "--versus", QV_SHORT_OTHER_BINARY, "--json", json,
                                 "--csv", csv, "--fail-on-regression", "--store", store, "--tag", "ab",
                                 "--program", QV_SHORT_BINARY},
                                "", "50000");
  const Outcome run = finish_drive(pid);
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 11u) << run.out << run.err;
  const std::string a = "reference: Result: ", b = "versus: Result: ";
  const std::vector<std::string> order = {a, b, b, a, a, b, b, a};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(lines[i].rfind(order[i], 0), 0u) << i << ": " << lines[i];
  EXPECT_EQ(lines[8].rfind("reference: Summary: runs=4 ", 0), 0u) << lines[8];
  EXPECT_EQ(lines[9].rfind("versus: Summary: runs=4 ", 0), 0u) << lines[9];
  // Ten times the passes: slower, beyond any noise of this machine.
  EXPECT_EQ(lines[10].rfind(std::string("Verdict: ") + QV_SHORT_OTHER_BINARY + " is slower by ", 0), 0u) << lines[10];
  EXPECT_EQ(run.code, 4) << run.err;

  const std::string second = dir_ + "/a-versus.json";
  EXPECT_EQ(schema_problems(json), "");
  EXPECT_EQ(schema_problems(second), "");
  nlohmann::json ra = nlohmann::json::parse(read_file(json));
  nlohmann::json rb = nlohmann::json::parse(read_file(second));
  EXPECT_EQ(ra["program"], nlohmann::json({QV_SHORT_BINARY}));
  EXPECT_EQ(rb["program"], nlohmann::json({QV_SHORT_OTHER_BINARY}));
  EXPECT_EQ(ra["warmup_runs"], 1);
  ASSERT_EQ(ra["runs"].size(), 4u);
  ASSERT_EQ(rb["runs"].size(), 4u);
  const int expected_a[] = {1, 4, 5, 8}, expected_b[] = {2, 3, 6, 7};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ra["runs"][i]["position"], expected_a[i]);
    EXPECT_EQ(rb["runs"][i]["position"], expected_b[i]);
    // The result lines as the programs wrote them, in their order.
    EXPECT_EQ(a + ra["runs"][i]["line"].get<std::string>().substr(8), lines[expected_a[i] - 1]);
    EXPECT_EQ(b + rb["runs"][i]["line"].get<std::string>().substr(8), lines[expected_b[i] - 1]);
  }
  EXPECT_EQ(ra["versus"]["role"], "reference");
  EXPECT_EQ(rb["versus"]["role"], "versus");
  EXPECT_EQ(ra["versus"]["other_series_id"], rb["series_id"]);
  EXPECT_EQ(rb["versus"]["other_series_id"], ra["series_id"]);
  EXPECT_NE(ra["series_id"], rb["series_id"]);
  // Each record holds its own program's build, as that program reported it.
  EXPECT_EQ(rb["build"]["flags"], "-O2 -DNDEBUG -Wall");
  EXPECT_NE(ra["build"]["flags"], rb["build"]["flags"]);
  EXPECT_NE(ra["fingerprint_id"], rb["fingerprint_id"]);
  for (const char* key : {"build_commit", "build_dirty", "build_compiler", "build_flags", "build_type"}) {
    ra["fingerprint"].erase(key);
    rb["fingerprint"].erase(key);
  }
  EXPECT_EQ(ra["fingerprint"], rb["fingerprint"]) << "the same machine and display; only the builds differ";

  // Both series are stored, each whole as its file has it, both with the tag.
  {
    std::string error;
    StoreHandle opened = open_store(store, StoreAccess::existing, &error);
    ASSERT_TRUE(opened) << error;
    std::vector<StoredSeries> list;
    ASSERT_TRUE(list_series(opened.get(), {}, &list, &error)) << error;
    ASSERT_EQ(list.size(), 2u);
    for (const StoredSeries& series : list) {
      EXPECT_EQ(series.tag, "ab");
      std::string text;
      bool found = false;
      ASSERT_TRUE(get_record_text(opened.get(), series.id, &text, &found, &error)) << error;
      EXPECT_EQ(text, read_file(series.series_id == ra["series_id"] ? json : second));
    }
    EXPECT_NE(list[0].series_id, list[1].series_id);
  }

  // The table: a header and the eight measured runs, in the order they ran.
  const std::vector<std::string> rows = lines_of(read_file(csv));
  ASSERT_EQ(rows.size(), 9u);
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string program = order[i] == a ? QV_SHORT_BINARY : QV_SHORT_OTHER_BINARY;
    const std::string role = order[i] == a ? "reference" : "versus";
    EXPECT_EQ(rows[i + 1].rfind(program + "," + role + "," + std::to_string(i + 1) + ",", 0), 0u) << rows[i + 1];
  }
}

// Refused before anything runs: a --versus program that is not there or cannot run, and
// --until-decided below --runs; exit code 2 and one line each.
TEST_F(Driver, VersusRefusesWhatCannotRun) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--versus", dir_ + "/missing"}, "--versus: cannot run '" + dir_ + "/missing': No such file or directory"},
      {{"--versus", QV_SOURCE_DIR "/README.md"}, "--versus: cannot run '" QV_SOURCE_DIR "/README.md': not an executable file"},
      {{"--runs", "5", "--until-decided", "4", "--versus", QV_SHORT_BINARY},
       "--until-decided needs at least as many runs as --runs (5), not '4'"},
  };
  for (const auto& [options, message] : cases) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"--program", QV_SHORT_BINARY});
    const Outcome run = drive(arguments);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, std::string(QV_DRIVE_BINARY) + ": " + message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// On a terminal the progress line is rewritten in place, wiped before each result line, and does
// not come back while that run's result and prompt screens wait. Both streams go to one terminal,
// so their order is the order the user sees.
TEST_F(Driver, ProgressLineStaysWipedAfterTheResult) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(master);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    setenv("QV_LOOP_LIMIT", "20000", 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
    execl(QV_DRIVE_BINARY, QV_DRIVE_BINARY, "--runs", "2", "--program", QV_SHORT_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  std::string seen;
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, DriveMs) <= 0) break;
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // the driver and everything it started closed the terminal
    seen.append(buffer, static_cast<size_t>(got));
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  const std::string wipe = "\r\033[K";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const std::string progress = wipe + "run " + std::to_string(run) + " of 2: ";
    const size_t first = seen.find(progress);
    ASSERT_NE(first, std::string::npos) << "no progress line: " << seen;
    const size_t result = seen.find("Result: ", first);
    ASSERT_NE(result, std::string::npos) << seen;
    EXPECT_EQ(seen.substr(result - wipe.size(), wipe.size()), wipe) << "the line was not wiped before the result";
    EXPECT_EQ(seen.find(progress, result), std::string::npos) << "it came back after the result: " << seen;
  }
}

// --help and --version: on standard output, exit code 0, nothing run; the version names the
// record's format. tools/run answers both before it installs or builds anything.
TEST_F(Driver, HelpAndVersion) {
  Outcome run = drive({"--help"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, drive_help());
  run = drive({"--version", "--runs", "0"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(lines_of(run.out).size(), 1u);
  EXPECT_NE(run.out.find("record format " + std::to_string(RecordVersion)), std::string::npos) << run.out;

  const std::string out = dir_ + "/shell_out";
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    // No build folder may be touched: a missing one would be made and built.
    const int status = std::system(("'" QV_SOURCE_DIR "/tools/run' " + std::string(option) + " >" + out + " 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = read_file(out);
    if (std::string(option) == "--version") {
      EXPECT_NE(text.find("record format " + std::to_string(RecordVersion)), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.rfind("Usage: tools/run", 0), 0u) << text;
      // The options and the exit codes are the driver's own text.
      const std::string driver_help = drive_help();
      const std::string shared = driver_help.substr(driver_help.find("Options:"));
      EXPECT_NE(text.find(shared), std::string::npos) << text;
    }
  }
  unlink(out.c_str());
}

// A sibling of the program, started with the run and not its child (the driver never reaps it),
// burns a second of processor time before the program starts: the run's record counts that second
// as the others' time, whatever the tick rate, and no more than the machine's cores can run.
TEST_F(Driver, ASiblingsSecondOfProcessorTimeIsTheOthers) {
  const std::string done = dir_ + "/burned";
  const long ticks = sysconf(_SC_CLK_TCK);
  // Burns until its own user and system time reach a second, then writes the ticks it used.
  const std::string burner =
      "while :; do read -r -a s </proc/$BASHPID/stat; (( s[13] + s[14] >= QV_BURN_TICKS )) && break; "
      "done; echo $((s[13] + s[14])) >\"$QV_BURNED\".tmp && mv \"$QV_BURNED\".tmp \"$QV_BURNED\"";
  // The subshell that starts it ends at once, so the burner is nobody's child in the run's tree.
  const std::string program = "( QV_BURN_TICKS=" + std::to_string(ticks) + " QV_BURNED='" + done +
                              "' bash -c '" + burner + "' & ); while [ ! -e '" + done +
                              "' ]; do sleep 0.02; done; exec '" QV_SHORT_BINARY "'";
  const std::string json = dir_ + "/r.json";
  const Outcome run = drive({"--json", json, "--program", "/bin/bash", "--", "-c", program});
  ASSERT_EQ(run.code, 0) << run.err;
  const double burned = std::stod(read_file(done)) / static_cast<double>(ticks);
  unlink(done.c_str());
  ASSERT_GE(burned, 1.0);
  const nlohmann::json doc = nlohmann::json::parse(read_file(json));
  const nlohmann::json& r = doc["runs"][0];
  ASSERT_TRUE(r["others_cpu_seconds"].is_number()) << r;
  const double others = r["others_cpu_seconds"].get<double>();
  const double wall = r["wall_seconds"].get<double>();
  // The machine's counter and a process's own differ by rounding: a fifth is far more than that,
  // and far less than a wrong tick rate or a process counted on the wrong side.
  EXPECT_GE(others, 0.8 * burned) << r;
  EXPECT_LE(others, doc["machine"]["cores"].get<double>() * wall + 0.1) << r;
  EXPECT_GT(r["others_share_of_a_core"].get<double>(), 0.8 * burned / wall) << r;
}

// ---- The display in the record ------------------------------------------------------------------

// A window that says it is the manager's check window, as a manager makes it.
Window fake_manager(Display* d, const char* name, bool points_at_itself) {
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const Window self = points_at_itself ? w : DefaultRootWindow(d);
  XChangeProperty(d, w, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&self), 1);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(name), static_cast<int>(strlen(name)));
  XChangeProperty(d, DefaultRootWindow(d), check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&w), 1);
  XSync(d, False);
  return w;
}

int caller_errors = 0;
int caller_handler(Display*, XErrorEvent*) { return ++caller_errors, 0; }

TEST_F(Driver, ScreenAndWindowManager) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetErrorHandler(caller_handler);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);

  ScreenDetails details = read_screen_details(d);
  EXPECT_TRUE(details.known);
  EXPECT_EQ(details.width, DisplayWidth(d, DefaultScreen(d)));
  EXPECT_EQ(details.depth, DefaultDepth(d, DefaultScreen(d)));
  EXPECT_FALSE(details.window_manager) << "no manager on the test's server";

  // A manager: its check window names itself, and it has a name.
  Window w = fake_manager(d, "Test Manager", true);
  details = read_screen_details(d);
  EXPECT_TRUE(details.window_manager);
  EXPECT_EQ(details.window_manager_name, "Test Manager");

  // The property left behind by a manager that quit: its window is gone. The X error this meets is
  // caught inside; the caller's handler is in place again afterwards and saw nothing.
  XDestroyWindow(d, w);
  XSync(d, False);
  details = read_screen_details(d);
  EXPECT_FALSE(details.window_manager);
  EXPECT_EQ(caller_errors, 0);
  EXPECT_EQ(XSetErrorHandler(caller_handler), caller_handler);

  // A check window that does not name itself is not a manager's.
  w = fake_manager(d, "Stale", false);
  EXPECT_FALSE(read_screen_details(d).window_manager);
  XDestroyWindow(d, w);
  XDeleteProperty(d, DefaultRootWindow(d), check);
  XSync(d, False);

  // A real one.
  ASSERT_TRUE(window_manager_start());
  ASSERT_TRUE(wait_until([&] { return read_screen_details(d).window_manager; }, 10000));
  EXPECT_EQ(read_screen_details(d).window_manager_name, "Openbox");
  XCloseDisplay(d);
}


}  // namespace
