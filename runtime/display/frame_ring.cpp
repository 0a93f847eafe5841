// The frame ring's three slot scans (see frame_ring.h for the states and the register).
#include "runtime/display/frame_ring.h"

#include <cstdlib>

SoftwareFrame FrameRing[FrameSlotCount];
std::atomic<int64_t> NextFrameOrder{1};
std::atomic<int64_t> LatestFrameOrder{0};
std::atomic<int64_t> NextPresentationUs{0};
std::atomic<int64_t> PhaseFrameOrder{0};
std::atomic<int64_t> NextPhaseUs{0};
std::atomic<int64_t> ShownFrameOrder{0};

void frame_ring_init() {
  for (SoftwareFrame& slot : FrameRing) {
    std::free(slot.pixels);
    slot.pixels = nullptr;
    std::free(slot.row_orders);
    slot.row_orders = nullptr;
    slot.width = slot.height = slot.capacity = slot.row_capacity = 0;
    slot.order.store(0, std::memory_order_relaxed);
    slot.state.store(FrameFree, std::memory_order_release);
  }
  NextFrameOrder.store(1, std::memory_order_relaxed);
  LatestFrameOrder.store(0, std::memory_order_relaxed);
  NextPresentationUs.store(0, std::memory_order_relaxed);
  PhaseFrameOrder.store(0, std::memory_order_relaxed);
  NextPhaseUs.store(0, std::memory_order_relaxed);
  ShownFrameOrder.store(0, std::memory_order_relaxed);
}

// ---- Producer (MainLoopThread) ------------------------------------------------------------------

int32_t take_frame_for_writing() {
  // The renderer may move a slot between our look and our claim; the compare-and-swap then fails
  // and we choose again. Each retry follows a renderer transition, of which there are few.
  for (int attempt = 0; attempt < 64; ++attempt) {
    int32_t candidate = -1;
    int64_t oldest = 0;
    int32_t seen = 0;
    for (int32_t i = 0; i < FrameSlotCount; ++i) {
      if (FrameRing[i].state.load(std::memory_order_acquire) != FrameReady) continue;
      int64_t order = FrameRing[i].order.load(std::memory_order_relaxed);
      if (candidate < 0 || order < oldest) {
        candidate = i;
        oldest = order;
        seen = FrameReady;
      }
    }
    for (int32_t i = 0; i < FrameSlotCount; ++i) {
      if (FrameRing[i].state.load(std::memory_order_acquire) == FrameFree) {
        candidate = i;
        seen = FrameFree;
      }
    }
    if (candidate < 0) return -1;
    int32_t expected = seen;
    if (FrameRing[candidate].state.compare_exchange_strong(expected, FrameWriting,
                                                           std::memory_order_acq_rel)) {
      return candidate;
    }
  }
  return -1;
}

// The newest slot whose pixels are a finished frame (Ready or Shown), -1 if none. Only the
// producer writes pixels, so reading them after this look is safe even if the renderer frees the
// slot meanwhile: a Free slot keeps its pixels until the producer itself takes it.
int32_t newest_finished_frame(int32_t except) {
  int32_t found = -1;
  int64_t newest = 0;
  for (int32_t i = 0; i < FrameSlotCount; ++i) {
    if (i == except) continue;
    int32_t state = FrameRing[i].state.load(std::memory_order_acquire);
    if (state != FrameReady && state != FrameShown) continue;
    int64_t order = FrameRing[i].order.load(std::memory_order_relaxed);
    if (found < 0 || order > newest) {
      found = i;
      newest = order;
    }
  }
  return found;
}

// ---- Consumer (main thread) ---------------------------------------------------------------------

int32_t take_frame_for_presentation(bool* is_new) {
  *is_new = false;
  for (int attempt = 0; attempt < 64; ++attempt) {
    int32_t shown = -1;
    int64_t shown_order = 0;
    for (int32_t i = 0; i < FrameSlotCount; ++i) {
      if (FrameRing[i].state.load(std::memory_order_acquire) == FrameShown) {
        shown = i;
        shown_order = FrameRing[i].order.load(std::memory_order_relaxed);
      }
    }
    int32_t best = -1;
    int64_t best_order = shown_order;
    for (int32_t i = 0; i < FrameSlotCount; ++i) {
      if (FrameRing[i].state.load(std::memory_order_acquire) != FrameReady) continue;
      int64_t order = FrameRing[i].order.load(std::memory_order_relaxed);
      if (order > best_order) {
        best = i;
        best_order = order;
      }
    }
    if (best < 0) return shown;
    int32_t expected = FrameReady;
    // The producer may reuse this Ready slot between our look and our claim: then choose again.
    if (!FrameRing[best].state.compare_exchange_strong(expected, FrameShown,
                                                       std::memory_order_acq_rel)) {
      continue;
    }
    // The order cannot change now: the producer never takes a Shown slot.
    best_order = FrameRing[best].order.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < FrameSlotCount; ++i) {
      if (i == best) continue;
      int32_t state = FrameRing[i].state.load(std::memory_order_acquire);
      if (state != FrameReady && state != FrameShown) continue;
      if (FrameRing[i].order.load(std::memory_order_relaxed) >= best_order) continue;
      // Fails harmlessly if the producer took the slot meanwhile.
      FrameRing[i].state.compare_exchange_strong(state, FrameFree, std::memory_order_acq_rel);
    }
    *is_new = true;
    return best;
  }
  return -1;
}

bool phase_frame_waiting() {
  bool any_ready = false;
  int64_t newest = 0;
  for (const SoftwareFrame& slot : FrameRing) {
    if (slot.state.load(std::memory_order_acquire) != FrameReady) continue;
    const int64_t order = slot.order.load(std::memory_order_relaxed);
    if (!any_ready || order > newest) newest = order;
    any_ready = true;
  }
  // After the slot's acquire: the mark was stored before the slot became Ready.
  const int64_t phase = PhaseFrameOrder.load(std::memory_order_relaxed);
  return any_ready && phase != 0 && newest >= phase &&
         phase > ShownFrameOrder.load(std::memory_order_relaxed);
}
