// Renderer command walk: the queue of hardware graphics commands (HGC) and the walk that decides,
// layer by layer and in frame order, which of them run at a presentation.
//
// Layer 6 of 8 (runtime/display/): includes runtime/input/ and the layers below.
//
// Commands belong to the frame that was being made when they were queued (their `order`). At each
// presentation of frame order L, render_window walks the queue twice (hgc_walk, once per hardware
// layer): first the commands older than L, whose frame was never presented, which keep only their
// lasting effects; then the commands of frame L, each in the layer it names. The walk decides
// (hgc_action) and hands every decision to an execute function: render_window's carries it out
// with the GL toolkit (renderer.h), tests record it. No GL here (renderer_commands.cpp), so the
// walk is tested without a window. Nothing in this system queues commands; the walk keeps the
// layer loop complete.
//
// Threads: the main thread only (the walk runs inside render_window; tests call it directly).
//
// Invariants:
// - HgcLastDone only moves forward along `next`; every command before it is `done`.
// - A walk never runs a command twice: the second layer starts where the first one stopped.
// - A position that names no record stops the walk with an alert; nothing is guessed.
#pragma once

#include <cstdint>

struct RecordList;

struct HGC {
  int64_t order;                // NextFrameOrder when queued: the frame it belongs to
  int32_t next;                 // next command in queue order, 0 at the end
  int64_t command;              // HgcCommand
  int32_t source;
  int32_t destination;          // > 0 a hardware image, 0 first hardware layer, -1 second
  float source_rect[4];         // x1, y1, x2, y2
  float destination_rect[4];
  float source_corners[6];      // three (x, y) for triangle commands
  float destination_corners[9]; // three (x, y, z)
  int32_t smooth;
  int32_t blend;
  int32_t done;
};

enum HgcCommand : int64_t {
  HgcPutImage = 1,
  HgcReleaseRequest = 2,
  HgcFreeImage = 3,
  HgcMapTriangle2D = 4,
  HgcMapTriangle3D = 5,
  HgcClearDepth = 6,
};

// Where one presentation stands in the command queue (a walk covers layers 2 and 4).
struct HgcWalkState {
  bool walked;
  int32_t stop;                 // where the first walk of this presentation stopped
};

// What the walk decided for one command.
enum HgcAction : int32_t {
  HgcSkip = 0,     // only marked done
  HgcRun = 1,      // draw or clear as the command says
  HgcRelease = 2,  // free the command's source image
};
using HgcExecuteFunction = void (*)(HGC* command, int32_t index, int32_t action);

// ================================================================================================
// Global state of the command queue (main thread; reset by renderer_init)
// ================================================================================================

extern RecordList* HgcList;
extern int32_t HgcFirst, HgcLast, HgcLastDone, HgcFirstDone;

// The walk's rule for one command: older commands (their frame was never presented) only keep
// lasting effects; current ones run in the layer they name, image targets in the first layer.
int32_t hgc_action(const HGC& command, bool older, int32_t layer_code, bool first_layer);

// The command walk for layer code 0 (layer 2) or -1 (layer 4), for the presentation of frame
// order `latest`. What `execute` queues is its own to flush.
void hgc_walk(int32_t layer_code, int64_t latest, HgcWalkState* walk, HgcExecuteFunction execute);

// True when the queue holds a command the walk has not processed yet.
bool hgc_commands_waiting();
