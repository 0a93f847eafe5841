// GL toolkit: hardware images, the GL state and its cache, render targets, the projections and the
// triangle batch that render_window (renderer.cpp) and the hardware commands draw with.
//
// GL state lives in GlState (the texture parameters in each HardwareImage) and changes only
// through the functions of the "GL state" section; every change flushes the triangle batch first,
// so queued triangles are drawn with the state they were queued under. Only the main thread runs
// this file.
//
// Where the GL calls are, exactly (no other file of the runtime makes a gl* call):
// - "GL state" section, and nowhere else: every call that changes GL state.
//   glEnable, glDisable, glBlendFunc, glBlendFuncSeparate, glDepthFunc, glDepthMask, glAlphaFunc,
//   glFrontFace (set_blending, set_depth_mode, set_culling); glGenTextures, glBindTexture
//   (bind_new_texture, bind_texture); glTexParameteri (set_texture_state); glTexImage2D,
//   glTexSubImage2D and gluBuild2DMipmaps (texture_image, texture_rows, texture_mipmaps,
//   attach_depth_texture); glClear
//   (clear_buffers); glGenFramebuffersEXT, glBindFramebufferEXT, glFramebufferTexture2DEXT
//   (set_render_target, attach_depth_texture); glDeleteFramebuffersEXT, glDeleteTextures
//   (release_gl_objects); glColor4f, glDisable, glEnable, glTexEnvi, glEnableClientState,
//   glCullFace, glMatrixMode, glLoadIdentity, glOrtho, glScalef, glTranslatef, glViewport
//   (set_projection_mode); glCreateShader, glShaderSource, glCompileShader, glAttachShader,
//   glDeleteShader, glCreateProgram, glLinkProgram, glDeleteProgram (make_copy_program);
//   glUseProgram (set_texturing).
// - "Triangle batch": flush_batch's glVertexPointer, glTexCoordPointer and glDrawArrays, the one
//   draw call. The array pointers are set anew at every draw, so no cache covers them.
// - Queries, which change no state: glGetError (gl_check, clear_gl_errors, and the upload checks
//   in texture_image and texture_rows), glGetString (report_gl_context), glGetShaderiv and
//   glGetProgramiv (make_copy_program).
//
// Implemented: exact, power-of-two-padded and mipmapped textures; deferred uploads; updates of some
// rows of an exact texture (update_hardware_img_rows); render targets
// (framebuffer objects); the 2D projection; batched textured triangles. The 3D projection is a
// plain orthographic volume with depth testing, enough for the triangle commands that nothing in
// this system queues.

#include <GL/glew.h>
#include <GL/glu.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/os.h"
#include "platform/x11.h"
#include "runtime/display/renderer.h"
#include "runtime/display/renderer_placement.h"
#include "runtime/frame/frame.h"
#include "runtime/services/record_list.h"

// ================================================================================================
// Global state of the GL toolkit
// ================================================================================================

RecordList* HardwareImageList = nullptr;
std::atomic<uint32_t> FramebufferObjectsAvailable{0};
GlStateCache GlState = {0, -1, -1, -1, -1, -1, -1};
uint32_t CopyProgram = 0;
int32_t CopyProgramStatus = CopyProgramUntried;
float* BatchVertices = nullptr;
float* BatchTexCoords = nullptr;
int32_t BatchVertexCount = 0;
int32_t BatchCapacity = 0;
int32_t BatchDimensions = 2;

void report_gl_context() {
  const char* path = std::getenv("QV_GL_INFO_FILE");
  if (path == nullptr || path[0] == '\0') return;
  FILE* file = std::fopen(path, "w");
  if (file == nullptr) return;
  auto text = [](GLenum name) {
    const GLubyte* value = glGetString(name);
    return value != nullptr ? reinterpret_cast<const char*>(value) : "";
  };
  std::fprintf(file, "vendor: %s\nrenderer: %s\nversion: %s\nswap_interval: %d\n", text(GL_VENDOR),
               text(GL_RENDERER), text(GL_VERSION), static_cast<int>(x11_swap_interval()));
  // The executable's own build, so that a record describes the program that ran and not whatever
  // tree the driver came from. A fact the build could not tell is left out.
  if (const BuildFacts* build = ExecutableBuild) {
    if (build->commit != nullptr) std::fprintf(file, "build_commit: %s\n", build->commit);
    if (build->dirty >= 0) std::fprintf(file, "build_dirty: %s\n", build->dirty ? "yes" : "no");
    if (build->compiler != nullptr) std::fprintf(file, "build_compiler: %s\n", build->compiler);
    if (build->flags != nullptr) std::fprintf(file, "build_flags: %s\n", build->flags);
    if (build->type != nullptr) std::fprintf(file, "build_type: %s\n", build->type);
  }
  std::fclose(file);
}

HardwareImage* hardware_image(int32_t index) {
  return static_cast<HardwareImage*>(list_get(HardwareImageList, index));
}

// ================================================================================================
// GL errors
// ================================================================================================

void gl_check(const char* where) {
#ifndef NDEBUG
  GLenum error = glGetError();
  if (error != GL_NO_ERROR) {
    show_alert(where);
    show_alert_number(static_cast<int64_t>(error));
  }
#else
  (void)where;
#endif
}

// Within this file release builds do not even make the call.
#ifndef NDEBUG
#define GL_CHECK(where) gl_check(where)
#else
#define GL_CHECK(where) ((void)0)
#endif

static void clear_gl_errors() {
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

// ================================================================================================
// Triangle batch
// ================================================================================================

// Room for six more vertices, growing by doubling. False only when memory runs out (the
// triangles are then dropped rather than written past the arrays).
static bool batch_reserve_six() {
  if (BatchVertexCount + 6 <= BatchCapacity) return true;
  const int32_t capacity = BatchCapacity * 2 + 6;
  // Vertices always get three floats of room, so switching between 2D and 3D never reallocates.
  float* vertices = static_cast<float*>(std::realloc(BatchVertices, sizeof(float) * 3 * capacity));
  if (vertices == nullptr) return false;
  BatchVertices = vertices;
  float* coords = static_cast<float*>(std::realloc(BatchTexCoords, sizeof(float) * 2 * capacity));
  if (coords == nullptr) return false;
  BatchTexCoords = coords;
  BatchCapacity = capacity;
  return true;
}

static void batch_vertex(float x, float y, float z, float u, float v) {
  float* out = BatchVertices + BatchVertexCount * BatchDimensions;
  out[0] = x;
  out[1] = y;
  if (BatchDimensions == 3) out[2] = z;
  BatchTexCoords[BatchVertexCount * 2] = u;
  BatchTexCoords[BatchVertexCount * 2 + 1] = v;
  ++BatchVertexCount;
}

void flush_batch() {
  if (BatchVertexCount == 0) return;
  glVertexPointer(BatchDimensions, GL_FLOAT, 0, BatchVertices);
  glTexCoordPointer(2, GL_FLOAT, 0, BatchTexCoords);
  glDrawArrays(GL_TRIANGLES, 0, BatchVertexCount);
  BatchVertexCount = 0;
  GL_CHECK("flush_batch");
}

// ================================================================================================
// GL state: every GL state change of the renderer is made here
// ================================================================================================

static void realise_image(HardwareImage* image);

static void set_blending(int32_t on) {
  if (GlState.blending == on) return;
  flush_batch();
  if (on) {
    glEnable(GL_BLEND);
    if (FramebufferObjectsAvailable.load(std::memory_order_relaxed) && glBlendFuncSeparate) {
      // Alpha accumulates separately so that a translucent image drawn into a render target
      // leaves that target's coverage intact.
      glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
    } else {
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
  } else {
    glDisable(GL_BLEND);
  }
  GlState.blending = on;
}

static void set_depth_mode(int32_t mode) {
  if (GlState.depth_mode == mode) return;
  flush_batch();
  if (mode == 0) {
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_ALPHA_TEST);
    glDepthMask(GL_TRUE);
  } else {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    if (mode == 1) {
      glEnable(GL_ALPHA_TEST);
      glAlphaFunc(GL_GREATER, 0.0f);
      glDepthMask(GL_TRUE);
    } else {
      glDisable(GL_ALPHA_TEST);
      glDepthMask(GL_FALSE);
    }
  }
  GlState.depth_mode = mode;
}

static void set_culling(int32_t mode) {
  if (GlState.culling == mode) return;
  flush_batch();
  if (mode == 0) {
    glDisable(GL_CULL_FACE);
  } else {
    glEnable(GL_CULL_FACE);
    glFrontFace(mode == 1 ? GL_CW : GL_CCW);
  }
  GlState.culling = mode;
}

// The copy program: the texel at the interpolated coordinate, nothing else. Its fragment shader
// reads the coordinate straight from an input, which lets a software rasteriser (llvmpipe) draw a
// screen-aligned rectangle with it row by row, copying or stepping through texels, instead of
// running its general per-pixel path. The fixed-function stage cannot get there: it always
// divides the coordinate by q (projective texturing), and that division keeps the driver's
// shader analysis from taking the row path. The vertex side is the fixed-function transform
// (ftransform), so positions and coordinates reach the rasteriser exactly as before.
constexpr const char* CopyVertexShader =
    "#version 110\n"
    "varying vec2 texel;\n"
    "void main() { gl_Position = ftransform(); texel = gl_MultiTexCoord0.xy; }\n";
constexpr const char* CopyFragmentShader =
    "#version 110\n"
    "uniform sampler2D picture;\n"
    "varying vec2 texel;\n"
    "void main() { gl_FragColor = texture2D(picture, texel); }\n";

static GLuint compile_shader(GLenum kind, const char* source) {
  const GLuint shader = glCreateShader(kind);
  if (shader == 0) return 0;
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled != GL_TRUE) {
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// Makes CopyProgram once per process; a context without shaders, or one that refuses them, leaves
// it unavailable and every draw on the fixed-function stage. The sampler uniform keeps its
// default, texture unit 0, the unit every draw binds.
static void make_copy_program() {
  CopyProgramStatus = CopyProgramUnavailable;
  if (!glCreateShader || !glCreateProgram || !glUseProgram) return;
  clear_gl_errors();
  const GLuint vertex = compile_shader(GL_VERTEX_SHADER, CopyVertexShader);
  const GLuint fragment = vertex != 0 ? compile_shader(GL_FRAGMENT_SHADER, CopyFragmentShader) : 0;
  const GLuint program = fragment != 0 ? glCreateProgram() : 0;
  GLint linked = GL_FALSE;
  if (program != 0) {
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
  }
  // A linked program keeps what it was made from; the shader objects are not needed on their own.
  if (vertex != 0) glDeleteShader(vertex);
  if (fragment != 0) glDeleteShader(fragment);
  if (program == 0) return;
  if (linked != GL_TRUE || glGetError() != GL_NO_ERROR) {
    glDeleteProgram(program);
    return;
  }
  CopyProgram = program;
  CopyProgramStatus = CopyProgramReady;
}

static void set_texturing(int32_t mode) {
  if (GlState.texturing == mode) return;
  flush_batch();
  // Until the program exists nothing was bound, and a context without shaders has no glUseProgram
  // to call at all.
  if (CopyProgram != 0) glUseProgram(mode == TexturingCopyProgram ? CopyProgram : 0);
  GlState.texturing = mode;
}

// A new texture name, bound for its upload. No image index is recorded as bound: the next
// bind_texture always binds.
static GLuint bind_new_texture() {
  flush_batch();
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  GlState.bound_texture = -1;
  return name;
}

// Binds hardware image `index`'s texture unless it is bound already.
static void bind_texture(int32_t index, GLuint texture) {
  if (GlState.bound_texture == index) return;
  flush_batch();
  glBindTexture(GL_TEXTURE_2D, texture);
  GlState.bound_texture = index;
}

// The filters and wrap mode of `image`'s texture, which the caller has bound. Texture parameters
// belong to the texture object, so their cache is the image's own, not GlState.
static void set_texture_state(HardwareImage* image, int32_t min_filter, int32_t mag_filter,
                              int32_t wrap) {
  if (image->min_filter != min_filter) {
    flush_batch();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    min_filter ? (image->texture_kind == TextureMipmapped ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR)
                               : GL_NEAREST);
    image->min_filter = min_filter;
  }
  if (image->mag_filter != mag_filter) {
    flush_batch();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_filter ? GL_LINEAR : GL_NEAREST);
    image->mag_filter = mag_filter;
  }
  if (image->wrap_mode != wrap) {
    flush_batch();
    const GLint mode = wrap ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, mode);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, mode);
    image->wrap_mode = wrap;
  }
}

// Our pixels are 32-bit values 0xAARRGGBB, which is blue, green, red, alpha in memory. Named as
// one packed value in that order, and with the store left unsized (GL_RGBA, not GL_RGBA8) so that
// the driver may keep the texture in exactly that layout, an upload is a copy rather than a
// conversion per texel; a sized store makes a software rasteriser reorder every texel, and keeps
// its fast paths for such layouts from the draws.
constexpr GLenum PixelFormat = GL_BGRA;
constexpr GLenum PixelType = GL_UNSIGNED_INT_8_8_8_8_REV;

// Level 0 of the bound texture, w x h of our pixels. False when GL refused it; errors left from
// before are dropped first, so the answer is this upload's.
static bool texture_image(int32_t w, int32_t h, const uint32_t* pixels) {
  clear_gl_errors();
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, PixelFormat, PixelType, pixels);
  return glGetError() == GL_NO_ERROR;
}

// Rows [first, first + count) of level 0 of the bound texture, `width` pixels each, from `rows`
// (the first of them). False when GL refused it.
static bool texture_rows(int32_t width, int32_t first, int32_t count, const uint32_t* rows) {
  clear_gl_errors();
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, width, count, PixelFormat, PixelType, rows);
  return glGetError() == GL_NO_ERROR;
}

// Every mipmap level of the bound texture from w x h BGRA bytes; 0 or GLU's error code.
static GLint texture_mipmaps(int32_t w, int32_t h, const uint32_t* pixels) {
  clear_gl_errors();
  return gluBuild2DMipmaps(GL_TEXTURE_2D, GL_RGBA, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
}

// Clears buffers of the current render target (the caller has flushed what belongs before).
static void clear_buffers(GLbitfield buffers) { glClear(buffers); }

// Gives `image`, the current render target, a depth texture of its size, attached to its
// framebuffer.
static void attach_depth_texture(HardwareImage* image) {
  const GLuint depth = bind_new_texture();
  glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, image->width, image->height, 0,
               GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, nullptr);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_TEXTURE_2D, depth, 0);
  image->depth_texture = depth;
}

// Deletes image `index`'s framebuffer, depth texture and texture. Deleting a bound object unbinds
// it, so the cache forgets the image as bound texture and as render target.
static void release_gl_objects(int32_t index, HardwareImage* image) {
  flush_batch();
  if (image->framebuffer != 0 && glDeleteFramebuffersEXT) {
    GLuint fb = image->framebuffer;
    glDeleteFramebuffersEXT(1, &fb);
  }
  if (image->depth_texture != 0) {
    GLuint depth = image->depth_texture;
    glDeleteTextures(1, &depth);
  }
  if (image->texture != 0) {
    GLuint name = image->texture;
    glDeleteTextures(1, &name);
  }
  if (GlState.bound_texture == index) GlState.bound_texture = -1;
  if (GlState.render_target == index) GlState.render_target = -1;
}

void set_render_target(int32_t target) {
  if (target < 0) {
    GlState.render_target = -1;
    return;
  }
  if (GlState.render_target == target) return;
  flush_batch();
  const bool fbo = FramebufferObjectsAvailable.load(std::memory_order_relaxed) && glBindFramebufferEXT;
  if (target == 0) {
    if (fbo) glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  } else {
    HardwareImage* image = hardware_image(target);
    if (image == nullptr || !fbo) return;  // nothing to draw into: the target stays as it was
    realise_image(image);
    if (image->framebuffer == 0) {
      GLuint fb = 0;
      glGenFramebuffersEXT(1, &fb);
      image->framebuffer = fb;
      glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, fb);
      glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D,
                                image->texture, 0);
    } else {
      glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, image->framebuffer);
    }
  }
  GlState.render_target = target;
  // The projection belongs to the target: the next drawing sets it up again.
  GlState.projection_mode = ProjectionNone;
  GL_CHECK("set_render_target");
}

void set_projection_mode(int32_t mode) {
  if (GlState.projection_mode == mode) return;
  flush_batch();
  const int32_t previous = GlState.projection_mode;
  GlState.projection_mode = mode;
  if (mode == ProjectionNone) return;
  if (mode == Projection2D && previous != Projection3D) {
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glDisable(GL_COLOR_MATERIAL);
    glDisable(GL_LIGHTING);
    set_blending(1);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glCullFace(GL_BACK);
  }
  BatchDimensions = mode == Projection3D ? 3 : 2;
  int32_t width = RenderWindowWidth, height = RenderWindowHeight;
  const bool window = GlState.render_target <= 0;
  if (!window) {
    if (HardwareImage* image = hardware_image(GlState.render_target)) {
      width = image->width;
      height = image->height;
    }
  }
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0.0, width, 0.0, height, mode == Projection3D ? -1000.0 : -1.0,
          mode == Projection3D ? 1000.0 : 1.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  if (window) {
    glScalef(1.0f, -1.0f, 1.0f);
    glTranslatef(0.0f, static_cast<float>(-height), 0.0f);
  }
  glViewport(0, 0, width, height);
  GL_CHECK("set_projection_mode");
}

// ================================================================================================
// Textures
// ================================================================================================

static int32_t next_power_of_two(int32_t v) {
  int32_t p = 1;
  while (p < v && p < (1 << 30)) p <<= 1;
  return p;
}

void pad_pixels(const uint32_t* pixels, int32_t w, int32_t h, uint32_t* padded, int32_t pw, int32_t ph) {
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(padded + size_t(y) * pw, pixels + size_t(y) * w, size_t(w) * 4);
    if (pw > w) padded[size_t(y) * pw + w] = pixels[size_t(y) * w + w - 1];
  }
  if (ph > h) std::memcpy(padded + size_t(h) * pw, padded + size_t(h - 1) * pw, size_t(pw) * 4);
}

// Uploads pixels into image's bound texture with the two fallbacks: power-of-two padding, then
// mipmaps. The padding repeats the edge so that linear filtering at the border samples the picture,
// not garbage.
static void upload_texture(HardwareImage* image, const uint32_t* pixels) {
  const int32_t w = image->width, h = image->height;
  if (texture_image(w, h, pixels)) return;

  const int32_t pw = next_power_of_two(w), ph = next_power_of_two(h);
  uint32_t* padded = nullptr;
  if (w > 0 && h > 0 && pixels != nullptr && int64_t{pw} * ph <= (int64_t{1} << 28)) {
    padded = static_cast<uint32_t*>(std::malloc(size_t(pw) * ph * 4));
  }
  if (padded != nullptr) {
    pad_pixels(pixels, w, h, padded, pw, ph);
    const bool uploaded = texture_image(pw, ph, padded);
    std::free(padded);
    if (uploaded) {
      image->texture_kind = TexturePadded;
      image->texture_width = pw;
      image->texture_height = ph;
      return;
    }
  }
  const GLint result = texture_mipmaps(w, h, pixels);
  if (result != 0) {
    show_alert("gluBuild2DMipmaps failed");
    show_alert_number(result);
  }
  image->texture_kind = TextureMipmapped;
  image->texture_width = w;
  image->texture_height = h;
}

// A deferred image gets its texture the first time it is needed; its kept pixels go either way.
static void realise_image(HardwareImage* image) {
  if (image->texture != 0) return;
  image->texture = bind_new_texture();
  upload_texture(image, image->pending_pixels);
  std::free(image->pending_pixels);
  image->pending_pixels = nullptr;
}

static void bind_image(int32_t index, HardwareImage* image) {
  realise_image(image);
  bind_texture(index, image->texture);
}

// ================================================================================================
// Images
// ================================================================================================

int32_t create_hardware_img(int32_t width, int32_t height, uint32_t* pixels, int32_t flags) {
  const int32_t index = list_add(HardwareImageList);
  HardwareImage* image = hardware_image(index);
  if (image == nullptr) return 0;
  image->width = width;
  image->height = height;
  image->valid = 1;
  image->texture_kind = TextureExact;
  image->mag_filter = image->min_filter = image->wrap_mode = -1;
  if (flags & 1) {
    image->texture = 0;
    if ((flags & 2) && pixels != nullptr && width > 0 && height > 0) {
      const size_t bytes = size_t(width) * size_t(height) * 4;
      image->pending_pixels = static_cast<uint32_t*>(std::malloc(bytes));
      if (image->pending_pixels != nullptr) std::memcpy(image->pending_pixels, pixels, bytes);
    } else if (!(flags & 2)) {
      image->pending_pixels = pixels;
    }
    return index;
  }
  image->texture = bind_new_texture();
  upload_texture(image, pixels);
  return index;
}

bool update_hardware_img_rows(int32_t index, const uint32_t* pixels, int32_t first, int32_t count) {
  HardwareImage* image = hardware_image(index);
  if (image == nullptr || image->texture == 0 || image->texture_kind != TextureExact) return false;
  if (first < 0 || count <= 0 || first + count > image->height) return false;
  bind_texture(index, image->texture);
  return texture_rows(image->width, first, count, pixels + size_t(first) * image->width);
}

void free_hardware_img(int32_t index) {
  HardwareImage* image = hardware_image(index);
  if (image == nullptr) {
    show_alert("free_hardware_img: image does not exist");
    return;
  }
  release_gl_objects(index, image);
  std::free(image->pending_pixels);
  image->pending_pixels = nullptr;
  image->valid = 0;
  list_remove(HardwareImageList, index);
}

// ================================================================================================
// Drawing
// ================================================================================================

// Queues the two triangles of one textured rectangle; destination corners are in the target's
// pixels (already mapped for the window), inclusive.
// The state every textured draw sets, in this order, and the size in texels its texture
// coordinates divide by (the padded size for a padded or mipmapped texture).
// An opaque, unsmoothed draw without depth is a plain copy of texels: it goes through the copy
// program, which a software rasteriser runs far more cheaply per pixel (make_copy_program above).
// Blended, smoothed and depth-tested draws stay on the fixed-function stage, whose blending and
// filtering arithmetic the software rasteriser's row path does not reproduce to the last bit.
static void prepare_textured_draw(int32_t image_index, HardwareImage* image, int32_t blend,
                                  int32_t smooth, int32_t depth_mode, float* tw, float* th) {
  bind_image(image_index, image);
  const int32_t filter = (smooth || image->texture_kind == TextureMipmapped) ? 1 : 0;
  set_texture_state(image, filter, filter, 0);
  set_blending(blend ? 1 : 0);
  set_depth_mode(depth_mode);
  set_culling(0);
  const bool plain_copy = filter == 0 && !blend && depth_mode == 0;
  if (plain_copy && CopyProgramStatus == CopyProgramUntried) make_copy_program();
  set_texturing(plain_copy && CopyProgramStatus == CopyProgramReady ? TexturingCopyProgram
                                                                      : TexturingFixed);
  const bool padded = image->texture_kind != TextureExact;
  *tw = static_cast<float>(padded ? image->texture_width : image->width);
  *th = static_cast<float>(padded ? image->texture_height : image->height);
}

static void queue_image_rect(int32_t dx1, int32_t dy1, int32_t dx2, int32_t dy2, int32_t image_index,
                             HardwareImage* image, int32_t sx1, int32_t sy1, int32_t sx2, int32_t sy2,
                             int32_t blend, int32_t smooth) {
  float tw = 0, th = 0;
  prepare_textured_draw(image_index, image, blend, smooth, 0, &tw, &th);

  // Sample inside the outer source pixels so that neighbours never bleed in at the edges. Drawn
  // unsmoothed and 1:1, every window pixel's centre already falls on a texel's centre, so the
  // coordinates span the source pixels exactly: the same texels, and a step of exactly one texel a
  // pixel, which a software rasteriser turns into a row copy.
  const bool one_to_one = !smooth && image->texture_kind != TextureMipmapped &&
                          dx2 - dx1 == std::abs(sx2 - sx1) && dy2 - dy1 == std::abs(sy2 - sy1);
  const float inset = one_to_one ? 0.0f : 0.01f;
  float u1 = static_cast<float>(sx1), u2 = static_cast<float>(sx2);
  float v1 = static_cast<float>(sy1), v2 = static_cast<float>(sy2);
  if (u1 <= u2) { u1 += inset; u2 += 1.0f - inset; } else { u2 += inset; u1 += 1.0f - inset; }
  if (v1 <= v2) { v1 += inset; v2 += 1.0f - inset; } else { v2 += inset; v1 += 1.0f - inset; }
  u1 /= tw; u2 /= tw; v1 /= th; v2 /= th;

  if (!batch_reserve_six()) return;
  const float x1 = static_cast<float>(dx1), y1 = static_cast<float>(dy1);
  const float x2 = static_cast<float>(dx2 + 1), y2 = static_cast<float>(dy2 + 1);
  batch_vertex(x1, y1, 0, u1, v1);
  batch_vertex(x2, y1, 0, u2, v1);
  batch_vertex(x1, y2, 0, u1, v2);
  batch_vertex(x1, y2, 0, u1, v2);
  batch_vertex(x2, y1, 0, u2, v1);
  batch_vertex(x2, y2, 0, u2, v2);
}

void draw_hardware_img(int32_t dx1, int32_t dy1, int32_t dx2, int32_t dy2, int32_t image_index,
                       int32_t target, int32_t sx1, int32_t sy1, int32_t sx2, int32_t sy2,
                       int32_t blend, int32_t smooth) {
  HardwareImage* image = hardware_image(image_index);
  if (image == nullptr) return;
  if (target < 0) target = 0;
  if (dx2 < dx1) {
    std::swap(dx1, dx2);
    std::swap(sx1, sx2);
  }
  if (dy2 < dy1) {
    std::swap(dy1, dy2);
    std::swap(sy1, sy2);
  }
  set_render_target(target);
  if (target != 0 && GlState.render_target != target) return;  // the target could not be had
  set_projection_mode(Projection2D);
  if (target == 0) {
    const WindowRect r = map_to_window(dx1, dy1, dx2, dy2);
    dx1 = r.x0;
    dy1 = r.y0;
    dx2 = r.x1;
    dy2 = r.y1;
  }
  queue_image_rect(dx1, dy1, dx2, dy2, image_index, image, sx1, sy1, sx2, sy2, blend, smooth);
}

void draw_hardware_triangle(int32_t image_index, int32_t target, const float source_corners[6],
                            const float destination_corners[9], int32_t blend, int32_t smooth,
                            bool with_depth) {
  HardwareImage* image = hardware_image(image_index);
  if (image == nullptr) return;
  if (target < 0) target = 0;
  set_render_target(target);
  if (target != 0 && GlState.render_target != target) return;
  set_projection_mode(with_depth ? Projection3D : Projection2D);
  float tw = 0, th = 0;
  prepare_textured_draw(image_index, image, blend, smooth, with_depth ? 1 : 0, &tw, &th);
  if (!batch_reserve_six()) return;
  for (int k = 0; k < 3; ++k) {
    const float u = source_corners[k * 2] / tw, v = source_corners[k * 2 + 1] / th;
    batch_vertex(destination_corners[k * 3], destination_corners[k * 3 + 1],
                 destination_corners[k * 3 + 2], u, v);
  }
}

void clear_hardware_depth(int32_t target) {
  if (target > 0) {
    HardwareImage* image = hardware_image(target);
    if (image == nullptr) return;
    set_render_target(target);
    if (GlState.render_target != target) return;
    if (image->depth_texture == 0) attach_depth_texture(image);
  } else {
    set_render_target(0);
  }
  flush_batch();
  clear_buffers(GL_DEPTH_BUFFER_BIT);
}

void clear_window(bool colour, bool depth) {
  set_render_target(0);
  const GLbitfield buffers = (colour ? GL_COLOR_BUFFER_BIT : 0) | (depth ? GL_DEPTH_BUFFER_BIT : 0);
  if (buffers != 0) clear_buffers(buffers);
}

void fill_window_rect(int32_t image_index, const WindowRect& r) {
  HardwareImage* image = hardware_image(image_index);
  if (image == nullptr) return;
  queue_image_rect(r.x0, r.y0, r.x1, r.y1, image_index, image, 0, 0, 0, 0, 0, 0);
}
