// The frame ring between MainLoopThread (display_refresh fills slots) and the main thread (the
// renderer's slot taking): the renderer's rule on fixed ring states, then both sides running at
// once. Under ThreadSanitizer a slot written while it is read shows up as a race on its pixels or
// row orders.
#include "tests/support/xvfb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/display/display.h"
#include "runtime/display/frame_ring.h"
#include "runtime/frame/frame.h"
#include "runtime/screen/fonts.h"
#include "runtime/screen/screen.h"
#include "runtime/services/clock.h"

namespace {

std::atomic<int> AlertCount{0};
int32_t count_box(const char*, const char*, uint32_t, unsigned long) {
  AlertCount.fetch_add(1);
  return BoxAnswerOk;
}

void set_ring(const int32_t (&states)[3], const int64_t (&orders)[3]) {
  for (int i = 0; i < 3; ++i) {
    FrameRing[i].state.store(states[i]);
    FrameRing[i].order.store(orders[i]);
  }
}

TEST(FrameRingRenderer, TakesTheNewestReadyFrameAndDropsOlderOnes) {
  struct Case {
    int32_t states[3];
    int64_t orders[3];
    int32_t want;
    bool want_new;
    int32_t after[3];
  };
  const Case cases[] = {
      // Two frames finished between two callbacks: the newer is shown, the older freed unseen.
      {{FrameReady, FrameReady, FrameFree}, {3, 4, 0}, 1, true, {FrameFree, FrameShown, FrameFree}},
      // A newer Ready frame replaces the Shown one.
      {{FrameShown, FrameFree, FrameReady}, {5, 0, 6}, 2, true, {FrameFree, FrameFree, FrameShown}},
      // Nothing newer: keep showing the Shown frame.
      {{FrameShown, FrameFree, FrameFree}, {5, 0, 0}, 0, false, {FrameShown, FrameFree, FrameFree}},
      // A Ready frame older than the Shown one is not taken (and not the renderer's to free yet).
      {{FrameReady, FrameShown, FrameFree}, {4, 5, 0}, 1, false, {FrameReady, FrameShown, FrameFree}},
      // The producer's slot is never touched.
      {{FrameWriting, FrameShown, FrameReady}, {9, 7, 8}, 2, true, {FrameWriting, FrameFree, FrameShown}},
      // Nothing at all.
      {{FrameFree, FrameWriting, FrameFree}, {0, 3, 0}, -1, false, {FrameFree, FrameWriting, FrameFree}},
  };
  for (const Case& c : cases) {
    set_ring(c.states, c.orders);
    bool is_new = !c.want_new;
    EXPECT_EQ(take_frame_for_presentation(&is_new), c.want);
    EXPECT_EQ(is_new, c.want_new);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(FrameRing[i].state.load(), c.after[i]) << "slot " << i;
  }
}

// A text page in the 8 x 16 font over cells and a palette the test keeps.
ScreenImage text_page(int columns, int rows, uint8_t* cells, uint32_t* palette) {
  ScreenImage page{};
  page.valid = 1;
  page.is_text = 1;
  page.width = static_cast<uint16_t>(columns);
  page.height = static_cast<uint16_t>(rows);
  page.mode = 0;
  page.bits_per_pixel = 16;
  page.bytes_per_pixel = 2;
  page.font = 16;
  page.print_column = 1;
  page.print_row = 1;
  page.buffer = cells;
  page.palette = palette;
  return page;
}

// Producer and consumer at full speed. The producer changes a cell before every refresh so that
// each refresh completes a frame; the consumer takes frames as the renderer does and reads every
// pixel of the one it shows, as the upload does.
TEST(FrameRingThreads, SlotsAreNeverWrittenWhileReadAndOrdersIncrease) {
  fonts_init();
  frame_init();
  display_init();
  ScreenChangeState.store(0);
  MessageBoxHook = count_box;
  AlertCount.store(0);

  constexpr int Columns = 20, Rows = 5;
  std::vector<uint8_t> cells(Columns * Rows * 2, 0);
  uint32_t palette[256];
  std::memcpy(palette, DefaultPalette, sizeof palette);
  ScreenImage page = text_page(Columns, Rows, cells.data(), palette);
  DisplayImage.image.store(&page);

  constexpr int Refreshes = 3000;
  std::atomic<bool> producer_done{false};
  std::atomic<int> frames_seen{0};
  std::atomic<bool> order_went_back{false};
  std::atomic<bool> torn_frame{false};
  std::atomic<bool> copy_differs{false};

  std::thread producer([&] {
    for (int i = 0; i < Refreshes; ++i) {
      // Cell 0 is stamped with a fresh full-block colour each time: every frame differs from the last.
      cells[0] = 219;
      cells[1] = uint8_t(1 + i % 15);
      // And a cell on each row in turn, so that frames dropped unseen changed other rows.
      const size_t at = (size_t(i % Rows) * Columns + 1) * 2;
      cells[at] = uint8_t(65 + i % 26);
      cells[at + 1] = uint8_t(1 + (i / Rows) % 15);
      ++RefreshCount;
      display_refresh();
      // Keep at most a few frames ahead of the consumer, so that it sees many of them (and drops
      // some); the deadline keeps a stalled consumer from holding the test.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (i > 3 * frames_seen.load() + 8 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
    producer_done.store(true);
  });
  std::thread consumer([&] {
    int64_t shown_order = 0;
    // A copy kept as the renderer keeps its texture: whole at first, then only the rows newer than
    // the frame it holds, across frames dropped unseen. It must equal every frame it catches up to.
    std::vector<uint32_t> held;
    int64_t held_order = 0;
    while (!producer_done.load() || frames_seen.load() == 0) {
      bool is_new = false;
      const int32_t slot = take_frame_for_presentation(&is_new);
      if (slot < 0 || !is_new) {
        std::this_thread::yield();
        continue;
      }
      const SoftwareFrame& f = FrameRing[slot];
      const int64_t order = f.order.load();
      if (order <= shown_order) order_went_back.store(true);
      shown_order = order;
      // The stamped cell is one colour from top to bottom in any whole frame.
      const uint32_t top = f.pixels[0];
      uint64_t sum = 0;
      for (int32_t p = 0; p < f.width * f.height; ++p) sum += f.pixels[p];
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x)
          if (f.pixels[y * f.width + x] != top) torn_frame.store(true);
      if (sum == 0) torn_frame.store(true);  // a frame always has opaque pixels
      const size_t size = size_t(f.width) * f.height;
      if (held_order == 0 || held.size() != size || f.row_orders == nullptr) {
        held.assign(f.pixels, f.pixels + size);
      } else {
        for (int32_t y = 0; y < f.height; ++y)
          if (f.row_orders[y] > held_order)
            std::memcpy(&held[size_t(y) * f.width], f.pixels + size_t(y) * f.width, size_t(f.width) * 4);
      }
      held_order = order;
      if (!std::equal(held.begin(), held.end(), f.pixels)) copy_differs.store(true);
      frames_seen.fetch_add(1);
      // Let the producer make two more frames, so that one of them is often dropped unseen.
      while (!producer_done.load() && NextFrameOrder.load() < order + 3) std::this_thread::yield();
    }
  });
  producer.join();
  consumer.join();
  DisplayImage.image.store(nullptr);
  MessageBoxHook = nullptr;

  EXPECT_GT(frames_seen.load(), Refreshes / 4);
  EXPECT_FALSE(order_went_back.load());
  EXPECT_FALSE(torn_frame.load());
  EXPECT_FALSE(copy_differs.load()) << "the changed rows missed a change";
  EXPECT_EQ(AlertCount.load(), 0) << "a slot was always available";
  int writing = 0, shown = 0;
  for (const SoftwareFrame& s : FrameRing) {
    writing += s.state.load() == FrameWriting;
    shown += s.state.load() == FrameShown;
  }
  EXPECT_EQ(writing, 0);
  EXPECT_LE(shown, 1);
  EXPECT_EQ(NextFrameOrder.load(), Refreshes + 1);
}

// A third thread writes cells while the refresh reads them: the one intended race. The frames
// stay whole and every cell written last is on screen after one more quiet refresh.
TEST(FrameRingThreads, CellsWrittenDuringRefreshesAreDrawnByTheNextQuietOne) {
  fonts_init();
  frame_init();
  display_init();
  ScreenChangeState.store(0);
  constexpr int Columns = 10, Rows = 4;
  std::vector<uint8_t> cells(Columns * Rows * 2, 0);
  uint32_t palette[256];
  std::memcpy(palette, DefaultPalette, sizeof palette);
  ScreenImage page = text_page(Columns, Rows, cells.data(), palette);
  DisplayImage.image.store(&page);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint32_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const int cell = int(n % (Columns * Rows));
      cells[cell * 2] = 219;
      cells[cell * 2 + 1] = uint8_t(1 + (n / 7) % 15);
      ++n;
    }
  });
  for (int i = 0; i < 300; ++i) {
    display_refresh();
    bool is_new;
    take_frame_for_presentation(&is_new);
  }
  stop.store(true);
  writer.join();
  display_refresh();
  bool is_new;
  const int32_t slot = take_frame_for_presentation(&is_new);
  ASSERT_GE(slot, 0);
  const SoftwareFrame& f = FrameRing[slot];
  for (int cell = 0; cell < Columns * Rows; ++cell) {
    const uint32_t want = DefaultPalette[cells[cell * 2 + 1] & 15];
    const int x = (cell % Columns) * 8 + 4, y = (cell / Columns) * 16 + 8;
    ASSERT_EQ(f.pixels[y * f.width + x], want) << "cell " << cell;
  }
  DisplayImage.image.store(nullptr);
}

}  // namespace
