// The statement frame: what each error code shows, what happens after the box, and how
// handle_event waits, parks and reports. The box is replaced by a hook that records what it was
// asked and answers as a user would; the process-ending paths run as death tests.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/x11.h"
#include "runtime/frame/frame.h"
#include "tests/support/xvfb.h"

namespace {

struct BoxCall {
  std::string text;
  std::string caption;
  uint32_t style;
  unsigned long owner;
};

std::vector<BoxCall> BoxCalls;
std::atomic<int> BoxCallCount{0};
int32_t BoxAnswer = BoxAnswerYes;
std::atomic<bool> FlagDuringBox{false};   // another thread wants attention while the box is open
std::atomic<int32_t> RaisedDuringBox{0};   // what raise_error yielded inside the box

int32_t recording_box(const char* text, const char* caption, uint32_t style, unsigned long owner) {
  BoxCalls.push_back({text, caption, style, owner});
  // Death tests see only the child's stderr; the frame itself already logs caption and text.
  std::fprintf(stderr, "box style %u owner %lu\n", style, owner);
  if (FlagDuringBox.load()) {
    RaisedDuringBox.store(raise_error(6));
    EventFlag.store(1);  // as the stop handshake or the Pause key would
  }
  BoxCallCount.fetch_add(1);
  return BoxAnswer;
}

// Death-test matchers use POSIX extended expressions.
std::string literal(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string(".[]{}()\\*+?|^$").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// What the frame writes to stderr for one box, followed by the hook's line.
std::string box_log(const std::string& caption, const std::string& text, uint32_t style) {
  return literal("== " + caption + " ==\n" + text + "\nbox style " + std::to_string(style) +
                 " owner 0");
}

class FrameErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    frame_init();
    MessageBoxHook = recording_box;
    WindowOwner.store(0);
    BoxCalls.clear();
    BoxCallCount.store(0);
    BoxAnswer = BoxAnswerYes;
    FlagDuringBox.store(false);
    RaisedDuringBox.store(0);
  }
  void TearDown() override { frame_init(); }
};

enum class After { Continue, Exit };

struct ReportCase {
  int32_t raised;
  uint32_t recorded;
  const char* caption;
  const char* message;
  After after;
};

// Errors reported after the statement (line 23 of the main module), answered Yes when asked.
const ReportCase ReportCases[] = {
    {5, 5, "Unhandled Error #5", "Illegal function call", After::Continue},
    {0, 5, "Unhandled Error #5", "Illegal function call", After::Continue},
    {-3, 5, "Unhandled Error #5", "Illegal function call", After::Continue},
    {1, 1, "Unhandled Error #1", "NEXT without FOR", After::Continue},
    {76, 76, "Unhandled Error #76", "Path not found", After::Continue},
    {100, 100, "Unhandled Error #100", "Unprintable error", After::Continue},
    {15, 15, "Unhandled Error #15", "Unprintable error", After::Continue},
    {258, 258, "Unhandled Error #258", "Invalid handle", After::Continue},
    {299, 299, "Unhandled Error #299", "Unprintable error", After::Continue},
    {314, 314, "Unhandled Error #314", "Unprintable error", After::Continue},
    {501, 501, "Unhandled Error #501", "Unprintable error", After::Continue},
    {519, 519, "Unhandled Error #519", "Unprintable error", After::Continue},
    {300, 300, "Critical Error #300", "Memory region out of range", After::Exit},
    {305, 305, "Critical Error #305", "Source memory has been freed", After::Exit},
    {313, 313, "Critical Error #313", "Source and destination memory have been freed", After::Exit},
};

TEST_F(FrameErrors, ReportedErrorsShowTheirCaptionTextAndButtons) {
  for (const ReportCase& c : ReportCases) {
    SCOPED_TRACE(c.raised);
    frame_init();
    MessageBoxHook = recording_box;
    BoxCalls.clear();
    EXPECT_EQ(raise_error(c.raised), static_cast<int32_t>(c.recorded));
    EXPECT_EQ(PendingError.load(), c.recorded);
    EXPECT_TRUE(event_pending());
    EXPECT_TRUE(BoxCalls.empty()) << "nothing is shown before the statement ends";

    const std::string text = std::string("Line: 23 (in main module)\n") + c.message;
    if (c.after == After::Continue) {
      handle_event(23, 0, nullptr);
      ASSERT_EQ(BoxCalls.size(), 1u);
      EXPECT_EQ(BoxCalls[0].caption, c.caption);
      EXPECT_EQ(BoxCalls[0].text, text + "\nContinue?");
      EXPECT_EQ(BoxCalls[0].style, BoxYesNo | BoxSystemModal);
      EXPECT_EQ(PendingError.load(), 0u);
      EXPECT_FALSE(event_pending());
      EXPECT_EQ(ProgramEnded.load(), 0);
    } else {
      EXPECT_EXIT(handle_event(23, 0, nullptr), ::testing::ExitedWithCode(0),
                  box_log(c.caption, text, BoxOk));
    }
  }
}

struct FatalCase {
  int32_t code;
  const char* caption;
  const char* text;
};

const FatalCase FatalCases[] = {
    {11, "Critical Error", "Division by zero"},
    {256, "Critical Error", "Out of stack space"},
    {257, "Critical Error #1", "Out of memory"},
    {259, "Critical Error", "Cannot find dynamic library file"},
    {261, "Critical Error", "Sub/Function does not exist in dynamic library"},
    {263, "Critical Error", "Paths/Filename illegal in VAPRO"},
    {271, "Critical Error", "Program end called within the drawing routine"},
    {502, "Critical Error #2", "Out of memory"},
    {509, "Critical Error #9", "Out of memory"},
    {518, "Critical Error #18", "Out of memory"},
};

TEST_F(FrameErrors, FatalCodesShowTheirBoxAtOnceAndEndTheProcess) {
  for (const FatalCase& c : FatalCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EXIT(raise_error(c.code), ::testing::ExitedWithCode(0),
                box_log(c.caption, c.text, BoxOk | BoxSystemModal));
  }
}

TEST_F(FrameErrors, FatalCodeEndsTheProcessEvenWithAnErrorPending) {
  raise_error(5);
  EXPECT_EXIT(raise_error(518), ::testing::ExitedWithCode(0),
              box_log("Critical Error #18", "Out of memory", BoxOk | BoxSystemModal));
}

// A sent signal may have interrupted the thread anywhere (inside malloc, inside an X call), so the
// handler only leaves the code; the program thread's next event check shows the box and ends,
// whether a statement error is already held and whether the Pause key holds the program.
TEST_F(FrameErrors, SentArithmeticSignalIsServedAtTheNextEventCheck) {
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused);
    EXPECT_EXIT(
        {
          alarm(10);  // a check that never serves it fails instead of hanging
          raise_error(ErrorIllegalFunctionCall);
          install_fpe_handler();
          std::raise(SIGFPE);
          if (!BoxCalls.empty() || PendingFatalError.load() != ErrorDivisionByZero ||
              EventFlag.load() != 1 || PendingError.load() != ErrorIllegalFunctionCall)
            std::_Exit(3);
          PauseState.store(paused ? 1 : 0);
          std::fputs("at the event check\n", stderr);
          handle_event(7, 0, nullptr);
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(0),
        "at the event check\n" +
            box_log("Critical Error", "Division by zero", BoxOk | BoxSystemModal));
  }
}

// The kernel's report of a faulting division cannot be returned from (the instruction would run
// again for ever): its box is shown from the handler.
__attribute__((no_sanitize("integer-divide-by-zero"), noinline)) int divide(int a, int b) {
  return a / b;
}

TEST_F(FrameErrors, ArithmeticFaultShowsTheBoxAtOnce) {
  EXPECT_EXIT(
      {
        alarm(10);
        install_fpe_handler();
        volatile int dividend = 7;  // unknown to the compiler: a real division runs
        volatile int zero = 0;
        volatile int quotient = divide(dividend, zero);
        std::_Exit(quotient == 0 ? 3 : 4);
      },
      ::testing::ExitedWithCode(0),
      box_log("Critical Error", "Division by zero", BoxOk | BoxSystemModal));
}

TEST_F(FrameErrors, OnlyTheFirstErrorOfAStatementIsReported) {
  EXPECT_EQ(raise_error(13), 13);
  EXPECT_EQ(raise_error(5), 13);
  EXPECT_EQ(raise_error(0), 13);
  handle_event(40, 0, nullptr);
  ASSERT_EQ(BoxCalls.size(), 1u);
  EXPECT_EQ(BoxCalls[0].caption, "Unhandled Error #13");
  EXPECT_EQ(BoxCalls[0].text, "Line: 40 (in main module)\nType mismatch\nContinue?");
  // The next statement's error is reported again.
  EXPECT_EQ(raise_error(5), 5);
  handle_event(41, 0, nullptr);
  ASSERT_EQ(BoxCalls.size(), 2u);
  EXPECT_EQ(BoxCalls[1].caption, "Unhandled Error #5");
}

TEST_F(FrameErrors, FirstErrorWinsWhenThreadsRaiseAtOnce) {
  constexpr int Rounds = 200;
  for (int round = 0; round < Rounds; ++round) {
    frame_init();
    std::atomic<int32_t> result_a{0}, result_b{0};
    std::thread a([&] { result_a.store(raise_error(53)); });
    std::thread b([&] { result_b.store(raise_error(61)); });
    a.join();
    b.join();
    const uint32_t kept = PendingError.load();
    ASSERT_TRUE(kept == 53 || kept == 61);
    // The winner gets its own code back, the loser the winner's: never a code that was dropped.
    EXPECT_EQ(static_cast<uint32_t>(result_a.load()), kept);
    EXPECT_EQ(static_cast<uint32_t>(result_b.load()), kept);
  }
}

TEST_F(FrameErrors, AnswerDecidesWhatHappensAfterTheBox) {
  struct AnswerCase {
    int32_t answer;
    bool continues;
  };
  const AnswerCase cases[] = {
      {BoxAnswerYes, true},
      {BoxCannotShow, true},  // no display: the program goes on as if Yes was answered
      {BoxAnswerNo, false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.answer);
    frame_init();
    MessageBoxHook = recording_box;
    BoxAnswer = c.answer;
    raise_error(7);
    std::atomic<bool> returned{false};
    std::thread program([&] {
      handle_event(9, 0, nullptr);
      returned.store(true);
    });
    if (c.continues) {
      program.join();
      EXPECT_TRUE(returned.load());
      EXPECT_EQ(PendingError.load(), 0u);
      EXPECT_EQ(ProgramEnded.load(), 0);
      EXPECT_EQ(ThreadsFinished.load(), 0u);
    } else {
      // No ends the program: the thread parks for good and the exit path takes over.
      EXPECT_TRUE(wait_until([] { return (ThreadsFinished.load() & 1) != 0; }, 3000));
      EXPECT_EQ(ProgramEnded.load(), 1);
      StopRequested.store(1);
      EXPECT_FALSE(wait_until([&] { return returned.load(); }, 100));
      program.detach();
    }
  }
}

TEST_F(FrameErrors, IncludedFileNamesThePlaceOfTheError) {
  raise_error(9);
  handle_event(23, 7, "shapes.inc");
  ASSERT_EQ(BoxCalls.size(), 1u);
  EXPECT_EQ(BoxCalls[0].text, "Line: 7 (in shapes.inc)\nSubscript out of range\nContinue?");
  EXPECT_EQ(ErrorLine, 23);
  EXPECT_EQ(ErrorIncludeLine, 7);
}

TEST_F(FrameErrors, HandleEventWithoutAnErrorShowsNothingAndClearsTheFlags) {
  EventFlag.store(1);
  RetryFlag.store(1);
  handle_event(5, 0, nullptr);
  EXPECT_TRUE(BoxCalls.empty());
  EXPECT_FALSE(event_pending());
  EXPECT_EQ(RetryFlag.load(), 0);
}

TEST_F(FrameErrors, RequestsMadeWhileTheBoxIsOpenWaitForTheNextCheck) {
  FlagDuringBox.store(true);
  raise_error(5);
  handle_event(1, 0, nullptr);
  EXPECT_EQ(RaisedDuringBox.load(), 5) << "the reported error is still the pending one";
  EXPECT_EQ(PendingError.load(), 0u);
  // The flag set inside the box survives handle_event: it was cleared on entry, not on exit.
  EXPECT_TRUE(event_pending());
  ASSERT_EQ(BoxCalls.size(), 1u);
  EXPECT_EQ(BoxCalls[0].caption, "Unhandled Error #5");
}

TEST_F(FrameErrors, PauseHoldsTheProgramUntilReleased) {
  PauseState.store(1);
  raise_error(5);
  std::atomic<bool> returned{false};
  std::thread program([&] {
    handle_event(3, 0, nullptr);
    returned.store(true);
  });
  EXPECT_FALSE(wait_until([&] { return returned.load() || BoxCallCount.load() != 0; }, 100));
  PauseState.store(0);
  EXPECT_TRUE(wait_until([&] { return returned.load(); }, 3000));
  program.join();
  EXPECT_EQ(BoxCallCount.load(), 1);
}

TEST_F(FrameErrors, StopWhilePausedParksWithoutReporting) {
  PauseState.store(1);
  raise_error(5);
  std::atomic<bool> returned{false};
  std::thread program([&] {
    handle_event(3, 0, nullptr);
    returned.store(true);
  });
  EXPECT_FALSE(wait_until([&] { return (ThreadsFinished.load() & 1) != 0; }, 50));
  StopRequested.store(1);
  EXPECT_TRUE(wait_until([] { return (ThreadsFinished.load() & 1) != 0; }, 3000));
  EXPECT_FALSE(wait_until([&] { return returned.load(); }, 100));
  EXPECT_EQ(BoxCallCount.load(), 0);
  program.detach();
}

TEST_F(FrameErrors, StopParksBeforeAnyReport) {
  StopRequested.store(1);
  EventFlag.store(1);  // the exit path's request
  raise_error(5);
  std::thread program([] { handle_event(8, 0, nullptr); });
  EXPECT_TRUE(wait_until([] { return (ThreadsFinished.load() & 1) != 0; }, 3000));
  EXPECT_FALSE(event_pending());
  EXPECT_EQ(BoxCallCount.load(), 0);
  program.detach();
}

TEST_F(FrameErrors, ParkingSetsOnlyTheProgramThreadBit) {
  ThreadsFinished.store(2);  // the event timer thread has already ended
  std::thread program([] { park_program_thread(); });
  EXPECT_TRUE(wait_until([] { return ThreadsFinished.load() == 3; }, 3000));
  program.detach();
}

TEST_F(FrameErrors, BoxesGoToTheOwnerAndAlertsToNone) {
  WindowOwner.store(0x4a00007);
  EXPECT_EQ(show_message("Question", "Caption", BoxYesNo), BoxAnswerYes);
  show_alert("Something broke");
  show_alert_number(-42);
  show_alert_number(1234567890123);
  ASSERT_EQ(BoxCalls.size(), 4u);
  EXPECT_EQ(BoxCalls[0].owner, 0x4a00007u);
  EXPECT_EQ(BoxCalls[0].style, BoxYesNo);
  const char* alert_texts[] = {"Something broke", "-42", "1234567890123"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(BoxCalls[i + 1].caption, "Alert");
    EXPECT_EQ(BoxCalls[i + 1].text, alert_texts[i]);
    EXPECT_EQ(BoxCalls[i + 1].style, BoxOk);
    EXPECT_EQ(BoxCalls[i + 1].owner, 0u);
  }
}

TEST_F(FrameErrors, EveryBoxIsLoggedToStandardError) {
  ::testing::internal::CaptureStderr();
  show_message("first\nsecond", "Logged caption", BoxOk);
  show_alert("alert text");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("== Logged caption ==\nfirst\nsecond\n"), std::string::npos) << log;
  EXPECT_NE(log.find("== Alert ==\nalert text\n"), std::string::npos) << log;
}

}  // namespace
