// Hardware renderer: the window's display callback, render_window, and the small OpenGL toolkit it
// draws with.
//
// Layer 6 of 8 (runtime/display/): includes runtime/input/ and the layers below.
//
// The road of a frame: display_refresh (display.h) leaves finished SoftwareFrames in the FrameRing
// (frame_ring.h). render_window (renderer.cpp), called by the window's redisplay timer, takes the
// newest Ready slot (it becomes Shown) when the pace of presentations allows (below), sizes the
// window, places the frame (renderer_placement.h), then draws the layers: the window cleared where
// nothing else will cover it; the frame as the hardware image software_screen_hardware_frame, drawn
// into DestinationRect in one textured rectangle; the two hardware-command layers (the walk of
// renderer_commands.h, carried out with the toolkit); the black bars of an aspect-kept full screen.
// Then it swaps the buffers, unless the program is paused. With nothing new (and no command
// waiting, no repaint asked for) it returns before any GL call. The screen's texture lives as long
// as the frame size: a new frame sends only its rows that changed since the frame the texture holds
// (the slot's row orders, frame_ring.h), so the work before the final draw follows what changed,
// not the window's size.
//
// The GL toolkit (renderer_gl.cpp): hardware images (textures with their cached state, uploaded
// with two fallbacks, optionally deferred), render targets (framebuffer objects), the 2D and 3D
// projections, and a batch of textured triangles. Every GL state change is made in its "GL state"
// section and remembered in GlState (the texture parameters in each HardwareImage), so no state
// call is repeated; every change flushes the batch first, so queued triangles are drawn with the
// state they were queued under.
//
// Threads and ownership:
// - The main thread owns the whole renderer: the GL context, GlState, the batch, the command walk,
//   the placement and every global below. OpenGL is never called on another thread.
// - HardwareImageList is a locked list: the program thread may add images while the renderer
//   reads it. FramebufferObjectsAvailable is set once by start-up from the GL extensions.
//
// Invariants:
// - Every gl* call of the runtime is in renderer_gl.cpp (start-up only initialises GLEW and reads
//   the extensions; platform/x11.cpp only asks GLX about the drawable); render_window's own file
//   calls only glutSwapBuffers.
// - A GlState field of -1 is unknown and forces the next call through; freeing an image forgets
//   it as bound texture and as render target.
// - CopyProgram is used only for opaque, unsmoothed, depth-less textured draws, where it gives
//   the same texel as the fixed-function stage; every other draw uses the fixed-function stage.
// - RendererBusy is set only inside render_window: a nested call returns at once.
// - PresentedFrameOrder never exceeds LatestFrameOrder.
// - A Ready frame is taken only by a presentation the pace allows (presentation_due); a frame it
//   holds back is never dropped for an older one, and the first timer pass at least
//   PaceFloorIntervalUs after the presentation before it shows it, unless a phase is due within
//   a spacing: then the phase's first frame does, or the first pass PhaseLateUs after the time
//   the phase was expected.
// - ShownFrameOrder is the order of the newest frame that reached the screen.
// - When ScreenTextureOrder is not 0, the screen's texture holds exactly the pixels of the frame of
//   that order; any upload GL refused leaves it 0 or is redone whole, never half applied.
#pragma once

#include <atomic>
#include <cstdint>

struct RecordList;
struct WindowRect;

// ================================================================================================
// GL toolkit (renderer_gl.cpp)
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

enum ProjectionMode : int32_t {
  ProjectionNone = 0,  // unknown: the next draw sets its own
  Projection2D = 1,    // orthographic, in frame pixels
  Projection3D = 2,    // with depth, for the triangle commands
};

// The GL state the renderer last set; -1 means unknown and forces the next call through.
// What colours a textured fragment. Both give the texel unchanged; they differ only in how a
// software rasteriser can run them (see prepare_textured_draw in renderer_gl.cpp).
enum TexturingMode : int32_t {
  TexturingFixed = 0,        // the fixed-function texture stage, GL_REPLACE
  TexturingCopyProgram = 1,  // CopyProgram: the texel read at the interpolated coordinate
};

struct GlStateCache {
  int32_t projection_mode;      // a ProjectionMode
  int32_t render_target;        // 0 window, n hardware image n
  int32_t bound_texture;        // hardware image index bound
  int32_t blending;
  int32_t depth_mode;
  int32_t culling;
  int32_t texturing;            // a TexturingMode
};

// The state of CopyProgram, which belongs to the GL context (made once, kept for the process).
enum CopyProgramState : int32_t {
  CopyProgramUntried = 0,
  CopyProgramReady = 1,
  CopyProgramUnavailable = -1,  // no shaders, or they did not compile or link: fixed function
};

// Global state of the toolkit (main thread only unless noted; reset by renderer_init).
extern RecordList* HardwareImageList;            // locked list: the program thread may add images
extern std::atomic<uint32_t> FramebufferObjectsAvailable;  // set by start-up from the GL extensions
extern GlStateCache GlState;
extern float* BatchVertices;                     // 2 or 3 floats per vertex
extern float* BatchTexCoords;                    // 2 floats per vertex
extern int32_t BatchVertexCount;
extern int32_t BatchCapacity;                    // vertices
extern int32_t BatchDimensions;                  // 2 or 3
// The GL context's copy program and its state; not reset by renderer_init, as the context lives
// on.
extern uint32_t CopyProgram;
extern int32_t CopyProgramStatus;                // a CopyProgramState

// Main thread, once, right after the GL context exists. When the environment names a file in
// QV_GL_INFO_FILE, writes the context's vendor, renderer, version and swap interval into it as
// "key: value" lines, so a driver can record what the window ran on without touching standard
// output, followed by the executable's build facts (ExecutableBuild: build_commit, build_dirty
// "yes"/"no", build_compiler, build_flags, build_type) where it has them. Without the variable it
// does nothing.
void report_gl_context();

// The image under a list index, or null when there is none.
HardwareImage* hardware_image(int32_t index);
int32_t create_hardware_img(int32_t width, int32_t height, uint32_t* pixels, int32_t flags);
// Replaces rows [first, first + count) of image `index`'s texture with those rows of `pixels`
// (the whole image's pixels, row by row). False when the image has no exact-size texture to
// update, the rows are out of range, or GL refused the upload: the caller then uploads the image
// whole.
bool update_hardware_img_rows(int32_t index, const uint32_t* pixels, int32_t first, int32_t count);
void free_hardware_img(int32_t index);
void draw_hardware_img(int32_t dx1, int32_t dy1, int32_t dx2, int32_t dy2, int32_t image,
                       int32_t target, int32_t sx1, int32_t sy1, int32_t sx2, int32_t sy2,
                       int32_t blend, int32_t smooth);
// A textured triangle: three (x, y) source corners in image pixels onto three (x, y, z)
// destination corners of `target` (a hardware image, or the window for 0 and below), with depth
// testing when `with_depth` is set.
void draw_hardware_triangle(int32_t image, int32_t target, const float source_corners[6],
                            const float destination_corners[9], int32_t blend, int32_t smooth,
                            bool with_depth);
// Clears the depth buffer of `target` (a hardware image, or the window for 0 and below); an image
// without a depth texture first gets one of its size.
void clear_hardware_depth(int32_t target);
// Clears the window's colour buffer, depth buffer, both or neither (it becomes the render target).
void clear_window(bool colour, bool depth);
// Covers window pixels `r` (inclusive, not mapped) with image `image`'s first pixel, unblended and
// unsmoothed. The caller has made the window the target with the 2D projection.
void fill_window_rect(int32_t image, const WindowRect& r);
void flush_batch();
// Debug builds alert the first pending GL error with its place; release builds do nothing.
void gl_check(const char* where);
void set_render_target(int32_t target);
void set_projection_mode(int32_t mode);

// The power-of-two fallback's copy: w x h pixels into a pw x ph buffer, the last pixel of every
// row repeated once to its right and the last row (with that pixel) once below, so linear
// filtering at the picture's edge never samples undefined padding.
void pad_pixels(const uint32_t* pixels, int32_t w, int32_t h, uint32_t* padded, int32_t pw, int32_t ph);

// ================================================================================================
// Presentation (renderer.cpp)
// ================================================================================================

// Global state of the presentation (main thread; reset by renderer_init).
extern int32_t software_screen_hardware_frame;
extern int64_t ScreenTextureOrder;               // the frame the texture holds; 0 none or unknown
extern int32_t ScreenRowsUploaded;               // rows sent at the last upload of the screen
extern int64_t PresentedFrameOrder;
extern bool RendererBusy;
extern bool SwapPending;                         // a presentation was drawn while paused, not shown
extern int32_t BarImage;

// ---- Presentation pace --------------------------------------------------------------------------
// What a presentation costs is what the main thread waits for it: the wall time from the texture's
// upload to the end of the swap, on WindowCalls.now_us. On a GPU, or in a small window on a
// software rasteriser, that is well under a millisecond, and every new frame is shown as it comes.
// A software rasteriser scaling the frame to a large screen spends milliseconds on each. Its
// helper threads would share that work out, and the swap must wait for them, as it copies the
// finished picture, so the wall time would be a fraction of the processor time they spend;
// start-up has it draw on the main thread itself (x11_rasterise_on_calling_thread, unless the user
// chose its threads), which costs less in all and makes the wall time the processor time. Then
// presentations start at most once every pace_interval_us(cost), so they take at most
// PresentBudgetPerMille of the main thread's time, yet never less often than once every
// PaceFloorIntervalUs. A frame held back stays Ready in the ring, where the producer may only
// replace it with a newer one, and the first timer pass after its turn shows it, whether or not a
// newer one came. A repaint the window system asks for, a reshape, a full-screen request and a
// missing picture are presented at once.

// Presentations may take 0.9 % of the main thread's time. The display path's whole share of a core
// during the loop is meant to stay within 4 % in a 640x400 window and 6 % in full screen. The
// refresh thread, the timer's passes and the X server take about 2 % of that whatever the window's
// size, and the X server's copy of each picture to the screen comes on top of the main thread's
// own time. A presentation of 0.3 ms or less is never held back, as frames come at most 30 a
// second; a 640x400 window on a software rasteriser (0.6 to 0.7 ms on a quiet machine) is shown
// about 13 times a second instead of 30 while the loop changes every frame. (At 1.2 % it was shown
// 17 to 20 times, and the whole share in a window was 4.1 to 4.2 % in three sittings of four.)
constexpr int64_t PresentBudgetPerMille = 9;
// At least 5 presentations a second. A key's echo is late by at most a fifth of a second. A
// software rasteriser scaling the frame to 1920x1080 (about 4 to 5 ms a presentation) is held to
// this floor, about 2.5 % of a core for its presentations. Where a blink or cursor phase shows
// (8 refreshes, about 267 ms), presentations are timed by the phases instead (presentation_due):
// at the floor that is one at each phase change, so every phase is shown for the same time and an
// echo may wait for the next phase, a little more than a quarter of a second. Sampling the phases
// every 200 ms showed them for 200 or 400 ms, and lost one whenever the main thread came about
// 40 ms late. The palette blink of the two-colour graphics mode (512 ms) is not timed so.
constexpr int64_t PaceFloorIntervalUs = 200'000;
// A presentation that took longer than the estimate moves it a quarter of the way up; one that
// took less sets it at once. A presentation is never cheaper than its work, while a longer one may
// be the main thread waiting for the processor on a busy machine or for the display's refresh:
// those single delays barely move the pace, and a real rise (the same in every presentation)
// is reached within a few.
constexpr int64_t PaceRiseDivisor = 4;

// What the estimate was measured at: a change of any of them is another cost.
struct PaceShape {
  int32_t window_width;
  int32_t window_height;
  int32_t frame_width;
  int32_t frame_height;
  int32_t full_screen_mode;  // a FullScreenKind: stretched and aspect-kept draw different areas
};

struct PresentationPace {
  bool measured;             // cost_us and shape hold a measurement
  int64_t cost_us;           // estimated wall time of one presentation at `shape`
  PaceShape shape;
  bool started;              // last_start_us holds a presentation
  int64_t last_start_us;     // when the last presentation began (WindowCalls.now_us)
};

// The shortest spacing of presentations that cost `cost_us` each: within the budget, but never
// longer than the floor's. 0 for a cost of 0 or less.
int64_t pace_interval_us(int64_t cost_us);
// What the refresh says of the blink and cursor phases (frame_ring.h): whether a Ready frame
// begins a phase not shown yet, and when the next phase is expected (0: no phase shows).
struct PhaseSchedule {
  bool phase_waiting;
  int64_t next_phase_us;
};
// Whether a presentation may start at `now_us` for a window of `shape`. `urgent` (a repaint, a
// reshape, a full-screen request, no picture yet) always may; so may any presentation when no
// estimate exists for this shape or none came before.
//
// Where presentations are spaced more than a refresh apart, they are timed by the phases, so each
// phase stays on screen for the same time: a phase's first frame is presented at once, and a turn
// that comes less than one spacing before the next phase waits for it (up to PhaseLateUs past
// the expected time, in case the refresh runs late). Presentations then come at each phase change
// and at the pace's turns between them, no closer together than the pace's spacing (only a repaint
// or a reshape just before a phase, or a phase later than PhaseLateUs, brings two closer), so the
// phases cost no presentation the pace would not make; at the floor that is one a phase.
bool presentation_due(const PresentationPace& pace, const PaceShape& shape, int64_t now_us,
                      bool urgent, const PhaseSchedule& phases = PhaseSchedule{false, 0});
// How long past its expected time a turn waits for the next phase: a late refresh pass.
constexpr int64_t PhaseLateUs = 40'000;
// Spacings up to this are not timed by the phases: every frame is shown at the next timer pass or
// the one after, as without a pace, and each phase with it.
constexpr int64_t PhaseTimedIntervalUs = 40'000;
// Folds one presentation, from `start_us` to `end_us`, into the estimate; a new shape starts the
// estimate again from this presentation alone.
void record_presentation(PresentationPace* pace, const PaceShape& shape, int64_t start_us,
                         int64_t end_us);

// Global state of the pace (main thread; reset by renderer_init).
extern PresentationPace Pace;
// render_window's pace, without OpenGL: whether a presentation may start at `now_us`
// (presentation_due with Pace, the window's shape and what the refresh says of the phases), and
// what a presentation that reached the screen leaves behind: the estimate, the frame shown
// (ShownFrameOrder) and the next turn (NextPresentationUs).
bool presentation_turn(int64_t now_us, bool urgent);
void presentation_reached_screen(int64_t start_us, int64_t end_us, int64_t order);

// Resets the whole renderer (toolkit, placement, command queue, presentation) to its start-up
// defaults and makes the two lists (start-up steps 1-2). Call before display_init's frames are
// used and before any GL call.
void renderer_init();

// The display callback (main thread).
void render_window();
// Main thread: whether a presentation may have something to show or do: a Ready frame not yet
// presented, a repaint, a full-screen step, a size change still owed a presentation or a size
// request still unanswered, a new title, a swap still owed, hardware commands. While none holds
// the redisplay timer is not armed; whatever makes one hold wakes the main thread (a finished
// frame, a title) or comes to it as an X event.
bool presentation_waiting();
