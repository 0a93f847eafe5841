// Display: from page cells to pixels on the screen.
//
// The road of a cell: the program thread writes TextCells into the DisplayImage and never draws.
// MainLoopThread (display_loop.cpp) wakes about every 16 ms; on every second pass display_refresh
// (display_refresh.cpp) compares the page with CellShadow, copies the newest finished frame into a
// free SoftwareFrame of the FrameRing, redraws only the cells that changed (or blinked, or carry
// the cursor) from the glyph tables and the palette, and marks the slot Ready. On the main thread
// render_window (renderer.cpp), called by the window's redisplay timer, takes the newest Ready
// slot, uploads it as the texture software_screen_hardware_frame, draws it scaled into
// DestinationRect, adds the black bars of an aspect-kept full screen and swaps the buffers. With
// nothing new (and no hardware command waiting) it returns before any GL call.
//
// Threads and ownership:
// - MainLoopThread owns RefreshCount, the shadows, the Last* phases and cursor position, and every
//   slot it holds in state Writing (its pixels, width, height, capacity).
// - The main thread owns the whole renderer: the GL context, the GL state cache, the triangle
//   batch, the HGC walk, DestinationRect and the frame scales. OpenGL is never called elsewhere.
// - The FrameRing (frame_ring.h, with its state diagram) passes frames between the two threads;
//   frame_ring.h also holds the register of every intended cross-thread access in the system.
// - The page cells are read by display_refresh while the program thread writes them: an intended
//   race, confined to racy_read_page_snapshot() in display_refresh.cpp, which copies the page into
//   a private snapshot that everything after it works on.
//
// Invariants:
// - At most one slot is Writing (only inside display_refresh) and, outside render_window, at most
//   one is Shown.
// - Slot buffers only grow; shadows are reallocated only when the page's size changes. A refresh
//   that finds nothing changed draws no pixel and allocates nothing.
// - LatestFrameOrder never decreases; NextFrameOrder > every order handed out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/display/frame_ring.h"

struct ScreenImage;
struct RecordList;

// ================================================================================================
// Display refresh (MainLoopThread)
// ================================================================================================

// Start-up values and every display_refresh global. Only display_refresh writes them unless noted.
extern int32_t RefreshCount;                     // bit 3 = blink and cursor phase
extern std::atomic<uint32_t> PreviousFrameValid; // the newest frame may be the base of the next
extern uint32_t SeenPageChanges;                 // PageChanges as this refresh last saw it
extern uint8_t* CellShadow;                      // the cells as last drawn
extern size_t CellShadowLength;                  // 1 at start so the first text frame reallocates
extern uint8_t* PixelShadow;                     // indexed pixels as last drawn
extern size_t PixelShadowLength;
extern uint32_t PaletteShadow[256];              // the colours actually used when drawing
extern int32_t LastBlinkPhase;
extern int32_t LastCursorPhase;
extern bool LastCursorMayShow;   // a finished frame may still hold cursor pixels
extern int32_t LastCursorColumn;                 // 0-based; -1 at start
extern int32_t LastCursorRow;
extern const uint32_t MonoBlinkTable[2][9];      // mode 10's two blink phases

// The main loop ends the process through this; tests replace it to observe the exit path.
using DisplayExitFunction = void (*)(int32_t code);
extern DisplayExitFunction DisplayExitHook;      // std::exit by default

// Resets every global above to its start-up value (buffers are released). Start-up step 1.
void display_init();

// Renders the DisplayImage into a FrameRing slot. Called only by MainLoopThread (and by tests).
void display_refresh();

// The paced loop: refresh every second pass, lock-key mirroring on the others, BiosTickCount,
// and the exit path. Never returns (it ends the process through DisplayExitHook).
void MainLoopThread();

// One pass of the loop, without its sleeps; returns false once the exit path ran. Exposed so tests
// can drive the loop deterministically.
bool main_loop_pass(int32_t* refresh_phase);

// The exit path: StopRequested + EventFlag, wait for ThreadsFinished == 3, DisplayExitHook(ExitCode).
void display_exit_path();

// BiosTickCount: three bytes at LowMemory[TickCounterOffset], little-endian.
void update_bios_tick_count();
uint32_t bios_tick_count();

// Which pixel rows of a cell of height `cell_height` the cursor shape (start, stop) paints:
// fills rows[0..cell_height-1] with 0/1. Exposed for tests and for anything that draws a cursor.
void cursor_rows(uint8_t start, uint8_t stop, int32_t cell_height, uint8_t* rows);

// Draws one text cell into a frame of `frame_width` pixels per row; the cursor is painted when
// `with_cursor` is set. blink_phase is B (1 hides blinking characters).
void draw_text_cell(uint32_t* frame, int32_t frame_width, int32_t column, int32_t row, int32_t font,
                    uint8_t character, uint8_t attribute, int32_t blink_phase, bool with_cursor,
                    uint8_t cursor_start, uint8_t cursor_stop);


// ================================================================================================
// Hardware renderer (main thread)
// ================================================================================================

// How a hardware image's texture was made: the fallbacks of upload_texture, in order.
enum TextureKind : int32_t {
  TextureExact = 0,      // the image's own size
  TexturePadded = 1,     // padded to powers of two (texture_width x texture_height)
  TextureMipmapped = 2,  // built with mipmaps: always filtered linearly
};

struct HardwareImage {
  int32_t width;
  int32_t height;
  uint32_t texture;             // 0 while the upload is deferred
  uint32_t framebuffer;
  uint32_t depth_texture;
  uint32_t* pending_pixels;     // owned by the image while the upload is deferred
  int32_t valid;
  int32_t mag_filter;           // -1 unknown, 0 nearest, 1 linear
  int32_t min_filter;
  int32_t wrap_mode;            // -1 unknown, 0 clamp to edge, 1 repeat
  int32_t texture_kind;         // a TextureKind
  int32_t texture_width;
  int32_t texture_height;
};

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

struct WindowRect {
  int32_t x0, y0, x1, y1;       // inclusive corners
};

enum ProjectionMode : int32_t {
  ProjectionNone = 0,  // unknown: the next draw sets its own
  Projection2D = 1,    // orthographic, in frame pixels
  Projection3D = 2,    // with depth, for the triangle commands
};

// The GL state the renderer last set; -1 means unknown and forces the next call through.
struct GlStateCache {
  int32_t projection_mode;      // a ProjectionMode
  int32_t render_target;        // 0 window, n hardware image n
  int32_t bound_texture;        // hardware image index bound
  int32_t blending;
  int32_t depth_mode;
  int32_t culling;
};

// Where one presentation stands in the command queue (a walk covers layers 2 and 4).
struct HgcWalkState {
  bool walked;
  int32_t stop;                 // where the first walk of this presentation stopped
};

// What the walk decided for one command; renderer.cpp carries it out with GL, tests record it.
enum HgcAction : int32_t {
  HgcSkip = 0,     // only marked done
  HgcRun = 1,      // draw or clear as the command says
  HgcRelease = 2,  // free the command's source image
};
using HgcExecuteFunction = void (*)(HGC* command, int32_t index, int32_t action);

// The walk's rule for one command: older commands (their frame was never presented) only keep
// lasting effects; current ones run in the layer they name, image targets in the first layer.
int32_t hgc_action(const HGC& command, bool older, int32_t layer_code, bool first_layer);

// Renderer globals (main thread only unless noted).
extern RecordList* HardwareImageList;            // locked list: the program thread may add images
extern std::atomic<uint32_t> FramebufferObjectsAvailable;  // set by start-up from the GL extensions
extern RecordList* HgcList;
extern int32_t HgcFirst, HgcLast, HgcLastDone, HgcFirstDone;
extern int32_t software_screen_hardware_frame;
extern int64_t PresentedFrameOrder;
extern bool RendererBusy;
extern bool SwapPending;                         // a presentation was drawn while paused, not shown
extern int32_t RenderFrameWidth, RenderFrameHeight;    // FW x FH of the shown frame
extern int32_t RenderWindowWidth, RenderWindowHeight;  // WW x WH from the last reshape
extern WindowRect DestinationRect;
extern float FrameScaleX, FrameScaleY;
extern bool SmoothScaling;
// Where the black bars of an aspect-kept full screen go.
enum BarPlacement : int32_t {
  BarsNone = 0,
  BarsLeftRight = 1,   // the window is wider than the frame's aspect
  BarsAboveBelow = 2,  // the window is taller
};
extern int32_t BarMode;                          // a BarPlacement
extern int32_t BarImage;
extern GlStateCache GlState;
extern float* BatchVertices;                     // 2 or 3 floats per vertex
extern float* BatchTexCoords;                    // 2 floats per vertex
extern int32_t BatchVertexCount;
extern int32_t BatchCapacity;                    // vertices
extern int32_t BatchDimensions;                  // 2 or 3

// Resets the renderer's state to its start-up defaults and makes the two lists (start-up steps
// 1-2). Call before display_init's frames are used and before any GL call.
void renderer_init();

void render_window();
// Main thread, once, right after the GL context exists. When the environment names a file in
// QV_GL_INFO_FILE, writes the context's vendor, renderer, version and swap interval into it as
// "key: value" lines, so a driver can record what the window ran on without touching standard
// output. Without the variable it does nothing.
void report_gl_context();
int32_t create_hardware_img(int32_t width, int32_t height, uint32_t* pixels, int32_t flags);
void free_hardware_img(int32_t index);
void draw_hardware_img(int32_t dx1, int32_t dy1, int32_t dx2, int32_t dy2, int32_t image,
                       int32_t target, int32_t sx1, int32_t sy1, int32_t sx2, int32_t sy2,
                       int32_t blend, int32_t smooth);
void flush_batch();
void set_render_target(int32_t target);
void set_projection_mode(int32_t mode);
void compute_destination();
WindowRect map_to_window(int32_t x1, int32_t y1, int32_t x2, int32_t y2);

// The pure core of compute_destination: fills DestinationRect, the scales, SmoothScaling and
// BarMode from a frame size, a window size and the full-screen mode (0, 1, 2) and smoothing flag.
void compute_destination_for(int32_t fw, int32_t fh, int32_t ww, int32_t wh, int32_t full_screen_mode,
                             int32_t full_screen_smooth);


// The command walk for layer code 0 (layer 2) or -1 (layer 4), for the presentation of frame
// order `latest`.
void hgc_walk(int32_t layer_code, int64_t latest, HgcWalkState* walk, HgcExecuteFunction execute);

// The power-of-two fallback's copy: w x h pixels into a pw x ph buffer, the last pixel of every
// row repeated once to its right and the last row (with that pixel) once below, so linear
// filtering at the picture's edge never samples undefined padding.
void pad_pixels(const uint32_t* pixels, int32_t w, int32_t h, uint32_t* padded, int32_t pw, int32_t ph);

// True when the queue holds a command the walk has not processed yet.
bool hgc_commands_waiting();

// Bars for BarMode, as two frame-coordinate rectangles (valid only when BarMode != 0).
void bar_rectangles(WindowRect* first, WindowRect* second);
// The same bars in window pixels as they are drawn: mapped, and stopped at the picture's edge.
void bar_window_rectangles(WindowRect* first, WindowRect* second);
