#include "tuq/viewer/pdf_document.hpp"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tuq/threads/pool.hpp"
#include "tuq/crypto/secret.hpp"
#include "draw_watch.hpp"
#include "marking_faults.hpp"
#include "tuq/viewer/view_document.hpp"
#include "tuq/viewer/watermark.hpp"

// MuPDF reports failures by longjmp inside fz_try/fz_catch. Every call into it
// sits in one of the small functions below, which hold no C++ object with a
// destructor while MuPDF runs, so no jump ever crosses one.

namespace tuq::viewer {
namespace {

// The parser's allocator: each block carries its capacity, so that a block
// can be wiped when freed and the document held to its memory limit.
// Pages are rasterised on cloned contexts beside the document's own, so the
// count is shared between threads.
struct ParserMemory {
  std::atomic<std::size_t> in_use{0};
};

constexpr std::size_t block_header = 16;

std::size_t block_capacity(void* pointer) noexcept {
  std::size_t capacity = 0;
  std::memcpy(&capacity, static_cast<unsigned char*>(pointer) - block_header, sizeof capacity);
  return capacity;
}

void* parser_malloc(void* user, std::size_t size) {
  auto* memory = static_cast<ParserMemory*>(user);
  std::size_t used = memory->in_use.load();
  do {
    if (size > PdfLimits::parser_memory - used) return nullptr;
  } while (!memory->in_use.compare_exchange_weak(used, used + size));
  auto* block = static_cast<unsigned char*>(std::malloc(size + block_header));
  if (block == nullptr) {
    memory->in_use -= size;
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return block + block_header;
}

void parser_free(void* user, void* pointer) {
  if (pointer == nullptr) return;
  auto* memory = static_cast<ParserMemory*>(user);
  const std::size_t capacity = block_capacity(pointer);
  auto* block = static_cast<unsigned char*>(pointer) - block_header;
  crypto::wipe(crypto::MutableByteView(block, capacity + block_header));
  memory->in_use -= capacity;
  std::free(block);
}

// MuPDF grows some arrays (a text run's glyphs) a few dozen items at a time,
// and a moved block is copied and wiped: a block outgrown is replaced by one
// half as large again, so that a run of growth costs its length, not its
// square. A block asked to shrink stays as it is.
void* parser_realloc(void* user, void* old, std::size_t size) {
  if (old == nullptr) return parser_malloc(user, size);
  if (size == 0) {
    parser_free(user, old);
    return nullptr;
  }
  const std::size_t capacity = block_capacity(old);
  if (size <= capacity) return old;
  void* grown = size < capacity + capacity / 2 ? parser_malloc(user, capacity + capacity / 2) : nullptr;
  if (grown == nullptr) grown = parser_malloc(user, size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, old, capacity);
  parser_free(user, old);
  return grown;
}

void ignore_message(void*, const char*) {}

// One of MuPDF's locks. It takes one for every allocation and every glyph
// it looks up, and holds it for a few dozen instructions, so two threads
// drawing one page meet at it hundreds of times a page: a thread that finds
// it held looks again for a little while before it sleeps, as a sleep and
// its wake-up cost far more than the wait.
class BriefLock {
 public:
  void lock() noexcept {
    for (int look = 0; look < looks_before_sleep; ++look) {
      int free = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(free, held, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      threads::relax();
    }
    while (state_.exchange(held_and_waited_for, std::memory_order_acquire) != 0)
      state_.wait(held_and_waited_for, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == held_and_waited_for) state_.notify_one();
  }

 private:
  static constexpr int held = 1;
  static constexpr int held_and_waited_for = 2;
  static constexpr int looks_before_sleep = 200;
  std::atomic<int> state_{0};
};

// The locks MuPDF asks for once contexts are cloned.
struct ParserLocks {
  BriefLock locks[FZ_LOCK_MAX];
};

void parser_lock(void* user, int lock) { static_cast<ParserLocks*>(user)->locks[lock].lock(); }
void parser_unlock(void* user, int lock) { static_cast<ParserLocks*>(user)->locks[lock].unlock(); }

fz_context* new_parser(ParserMemory& memory, fz_alloc_context& allocator, ParserLocks& locks,
                       fz_locks_context& lockers) {
  allocator = fz_alloc_context{&memory, parser_malloc, parser_realloc, parser_free};
  lockers = fz_locks_context{&locks, parser_lock, parser_unlock};
  fz_context* ctx = fz_new_context(&allocator, &lockers, PdfLimits::parser_cache);
  if (ctx == nullptr) return nullptr;
  fz_set_error_callback(ctx, ignore_message, nullptr);
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  fz_try(ctx) { fz_register_document_handlers(ctx); }
  fz_catch(ctx) {
    fz_drop_context(ctx);
    return nullptr;
  }
  return ctx;
}

// Opens the document (MuPDF rebuilds a damaged cross-reference table once by
// scanning the bytes) and counts its pages; -1, with nothing left open, when
// either fails or the document needs a password.
int open_and_count(fz_context* ctx, const unsigned char* data, std::size_t size, fz_document** document) {
  fz_stream* volatile stream = nullptr;
  fz_document* volatile opened = nullptr;
  volatile int pages = -1;
  fz_try(ctx) {
    stream = fz_open_memory(ctx, data, size);
    opened = fz_open_document_with_stream(ctx, "application/pdf", stream);
    if (fz_needs_password(ctx, opened)) fz_throw(ctx, FZ_ERROR_GENERIC, "password");
    pages = fz_count_pages(ctx, opened);
    // A page tree whose count is past what an int holds reads as negative.
    if (pages < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "page count");
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) {
    fz_drop_document(ctx, opened);
    return -1;
  }
  *document = opened;
  return pages;
}

// Page `page`'s object, as a reference the caller drops. While the page
// tree's map is loaded it comes from the map: MuPDF's own lookup then keeps
// a reference to the page that nothing lets go.
pdf_obj* keep_page_object(fz_context* ctx, pdf_document* pdf, int page, bool mapped) {
  if (!mapped) return pdf_keep_obj(ctx, pdf_lookup_page_obj(ctx, pdf, page));
  if (page < 0 || page >= pdf->map_page_count || pdf->fwd_page_map[page] <= 0) {
    fz_throw(ctx, FZ_ERROR_GENERIC, "page not in the page tree");
  }
  return pdf_load_object(ctx, pdf, pdf->fwd_page_map[page]);
}

// A PDF page's bounds as MuPDF draws it: its boxes turned as the page is
// turned, which its object alone gives. Loading the page would also read its
// annotations and look through its resources, for each page of a long
// document before its first is shown.
bool page_bounds(fz_context* ctx, pdf_obj* object, fz_rect* bounds) {
  fz_try(ctx) {
    fz_rect media{};
    fz_matrix turned{};
    pdf_page_obj_transform(ctx, object, &media, &turned);
    *bounds = fz_transform_rect(media, turned);
  }
  fz_catch(ctx) { return false; }
  return true;
}

// The sides of a box as the file writes it, or false when it is not four numbers.
bool box_sides(fz_context* ctx, pdf_obj* box, fz_rect* rect) {
  if (!pdf_is_array(ctx, box) || pdf_array_len(ctx, box) != 4) return false;
  float a = pdf_array_get_real(ctx, box, 0);
  float b = pdf_array_get_real(ctx, box, 1);
  float c = pdf_array_get_real(ctx, box, 2);
  float d = pdf_array_get_real(ctx, box, 3);
  *rect = fz_make_rect(std::min(a, c), std::min(b, d), std::max(a, c), std::max(b, d));
  return true;
}

// The page's size from its own media and crop boxes (times its user unit),
// before MuPDF replaces a box under one point by a unit square or a missing
// one by Letter. False when the page has no media box of its own to judge.
bool written_page_size(fz_context* ctx, pdf_obj* object, float* width, float* height) {
  volatile bool found = false;
  fz_try(ctx) {
    fz_rect media{};
    if (box_sides(ctx, pdf_dict_get_inheritable(ctx, object, PDF_NAME(MediaBox)), &media)) {
      fz_rect crop{};
      if (box_sides(ctx, pdf_dict_get_inheritable(ctx, object, PDF_NAME(CropBox)), &crop)) {
        fz_rect shown = fz_intersect_rect(media, crop);
        if (!fz_is_empty_rect(shown)) media = shown;
      }
      float unit = 1.0F;
      pdf_obj* user_unit = pdf_dict_get(ctx, object, PDF_NAME(UserUnit));
      if (pdf_is_number(ctx, user_unit) && pdf_to_real(ctx, user_unit) > 0) unit = pdf_to_real(ctx, user_unit);
      *width = (media.x1 - media.x0) * unit;
      *height = (media.y1 - media.y0) * unit;
      found = true;
    }
  }
  fz_catch(ctx) { return false; }
  return found;
}

// Page `page` turned into a display list on an interpreter this thread holds: the
// interpreter's pass, which the cookie can stop.
fz_display_list* list_page(fz_context* ctx, fz_document* document, int page, fz_cookie* cookie, fz_rect* bounds) {
  fz_page* volatile loaded = nullptr;
  fz_display_list* volatile list = nullptr;
  fz_device* volatile device = nullptr;
  fz_try(ctx) {
    loaded = fz_load_page(ctx, document, page);
    *bounds = fz_bound_page(ctx, loaded);
    list = fz_new_display_list(ctx, *bounds);
    device = fz_new_list_device(ctx, list);
    fz_run_page(ctx, loaded, device, fz_identity, cookie);
    fz_close_device(ctx, device);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, device);
    fz_drop_page(ctx, loaded);
  }
  fz_catch(ctx) {
    fz_drop_display_list(ctx, list);
    return nullptr;
  }
  return list;
}

// A device that only looks at what a list draws: whether every part of it is
// text of a size kept in MuPDF's glyph cache or an outline of straight
// edges along the rows and columns (a filled or clipping rectangle, a rule).
// Those MuPDF draws into a band of rows pixel for pixel as into the whole
// page; a slanted or curved edge is cut at the band's top and bottom, and
// its antialiased pixels there come out a level or two different, as do
// strokes (culled to the band before they are joined), pictures (resampled
// from the band's part of them), shadings, groups, masks and tiles: a page
// holding any of them is drawn whole.
// It also counts the glyphs and, for each, the bands its text runs across:
// a text object is walked whole for each band it reaches, and one that runs
// down a page (a page of text in one object) would be walked for every band.
struct BandCheck {
  fz_device super;
  bool bands_alike;
  float band_height;
  double glyphs;
  double glyph_bands;
};

BandCheck& band_check(fz_device* device) noexcept { return *reinterpret_cast<BandCheck*>(device); }

// The glyphs MuPDF keeps rendered are at most 256 pixels; larger text is
// filled as outlines.
constexpr float most_cached_glyph_pixels = 128.0F;

// An outline's edges, each from the point before, in device space.
struct EdgeCheck {
  fz_matrix ctm;
  fz_point start;
  fz_point at;
  bool along_rows_and_columns;
};

void edge_to(EdgeCheck& check, fz_point to) noexcept {
  if (to.x != check.at.x && to.y != check.at.y) check.along_rows_and_columns = false;
  check.at = to;
}

bool straight_along_rows_and_columns(fz_context* ctx, const fz_path* path, fz_matrix ctm) {
  fz_path_walker walker{};
  walker.moveto = [](fz_context*, void* arg, float x, float y) {
    auto& check = *static_cast<EdgeCheck*>(arg);
    check.at = check.start = fz_transform_point_xy(x, y, check.ctm);
  };
  walker.lineto = [](fz_context*, void* arg, float x, float y) {
    auto& check = *static_cast<EdgeCheck*>(arg);
    edge_to(check, fz_transform_point_xy(x, y, check.ctm));
  };
  walker.closepath = [](fz_context*, void* arg) {
    auto& check = *static_cast<EdgeCheck*>(arg);
    edge_to(check, check.start);
  };
  walker.rectto = [](fz_context*, void* arg, float x0, float y0, float x1, float y1) {
    auto& check = *static_cast<EdgeCheck*>(arg);
    check.at = check.start = fz_transform_point_xy(x0, y0, check.ctm);
    edge_to(check, fz_transform_point_xy(x1, y0, check.ctm));
    edge_to(check, fz_transform_point_xy(x1, y1, check.ctm));
    edge_to(check, fz_transform_point_xy(x0, y1, check.ctm));
    edge_to(check, check.start);
  };
  walker.curveto = [](fz_context*, void* arg, float, float, float, float, float, float) {
    static_cast<EdgeCheck*>(arg)->along_rows_and_columns = false;
  };
  walker.quadto = [](fz_context*, void* arg, float, float, float, float) {
    static_cast<EdgeCheck*>(arg)->along_rows_and_columns = false;
  };
  walker.curvetov = [](fz_context*, void* arg, float, float, float, float) {
    static_cast<EdgeCheck*>(arg)->along_rows_and_columns = false;
  };
  walker.curvetoy = [](fz_context*, void* arg, float, float, float, float) {
    static_cast<EdgeCheck*>(arg)->along_rows_and_columns = false;
  };
  EdgeCheck check{.ctm = ctm, .start = {}, .at = {}, .along_rows_and_columns = true};
  fz_walk_path(ctx, path, &walker, &check);
  return check.along_rows_and_columns;
}

bool glyphs_cached(const fz_text* text, fz_matrix ctm) noexcept {
  for (const fz_text_span* span = text->head; span != nullptr; span = span->next) {
    if (fz_matrix_expansion(fz_concat(span->trm, ctm)) > most_cached_glyph_pixels) return false;
  }
  return true;
}

bool drawn_alike_in_bands(fz_context* ctx, fz_display_list* list, fz_matrix ctm, std::uint32_t band) {
  fz_device* volatile device = nullptr;
  volatile bool alike = false;
  fz_try(ctx) {
    auto* check = fz_new_derived_device(ctx, BandCheck);
    device = &check->super;
    check->bands_alike = true;
    check->band_height = static_cast<float>(band);
    check->glyphs = 0;
    check->glyph_bands = 0;
    check->super.fill_path = [](fz_context* c, fz_device* d, const fz_path* path, int, fz_matrix m, fz_colorspace*,
                                const float*, float, fz_color_params) {
      if (!straight_along_rows_and_columns(c, path, m)) band_check(d).bands_alike = false;
    };
    check->super.clip_path = [](fz_context* c, fz_device* d, const fz_path* path, int, fz_matrix m, fz_rect) {
      if (!straight_along_rows_and_columns(c, path, m)) band_check(d).bands_alike = false;
    };
    check->super.fill_text = [](fz_context* c, fz_device* d, const fz_text* text, fz_matrix m, fz_colorspace*,
                                const float*, float, fz_color_params) {
      BandCheck& seen = band_check(d);
      if (!glyphs_cached(text, m)) seen.bands_alike = false;
      const fz_rect box = fz_bound_text(c, text, nullptr, m);
      double glyphs = 0;
      for (const fz_text_span* span = text->head; span != nullptr; span = span->next) glyphs += span->len;
      const double bands = std::floor(box.y1 / seen.band_height) - std::floor(box.y0 / seen.band_height) + 1;
      seen.glyphs += glyphs;
      seen.glyph_bands += glyphs * std::max(bands, 1.0);
    };
    check->super.clip_text = [](fz_context*, fz_device* d, const fz_text*, fz_matrix, fz_rect) {
      band_check(d).bands_alike = false;
    };
    check->super.stroke_path = [](fz_context*, fz_device* d, const fz_path*, const fz_stroke_state*, fz_matrix,
                                  fz_colorspace*, const float*, float,
                                  fz_color_params) { band_check(d).bands_alike = false; };
    check->super.clip_stroke_path = [](fz_context*, fz_device* d, const fz_path*, const fz_stroke_state*, fz_matrix,
                                       fz_rect) { band_check(d).bands_alike = false; };
    check->super.stroke_text = [](fz_context*, fz_device* d, const fz_text*, const fz_stroke_state*, fz_matrix,
                                  fz_colorspace*, const float*, float,
                                  fz_color_params) { band_check(d).bands_alike = false; };
    check->super.clip_stroke_text = [](fz_context*, fz_device* d, const fz_text*, const fz_stroke_state*, fz_matrix,
                                       fz_rect) { band_check(d).bands_alike = false; };
    check->super.fill_shade = [](fz_context*, fz_device* d, fz_shade*, fz_matrix, float, fz_color_params) {
      band_check(d).bands_alike = false;
    };
    check->super.fill_image = [](fz_context*, fz_device* d, fz_image*, fz_matrix, float, fz_color_params) {
      band_check(d).bands_alike = false;
    };
    check->super.fill_image_mask = [](fz_context*, fz_device* d, fz_image*, fz_matrix, fz_colorspace*, const float*,
                                      float, fz_color_params) { band_check(d).bands_alike = false; };
    check->super.clip_image_mask = [](fz_context*, fz_device* d, fz_image*, fz_matrix, fz_rect) {
      band_check(d).bands_alike = false;
    };
    check->super.begin_mask = [](fz_context*, fz_device* d, fz_rect, int, fz_colorspace*, const float*,
                                 fz_color_params) { band_check(d).bands_alike = false; };
    check->super.begin_group = [](fz_context*, fz_device* d, fz_rect, fz_colorspace*, int, int, int, float) {
      band_check(d).bands_alike = false;
    };
    check->super.begin_tile = [](fz_context*, fz_device* d, fz_rect, fz_rect, float, float, fz_matrix, int) {
      band_check(d).bands_alike = false;
      return 0;
    };
    fz_run_display_list(ctx, list, device, ctm, fz_infinite_rect, nullptr);
    fz_close_device(ctx, device);
    // Each glyph walked twice on the whole costs less than the page read
    // again for its mark; more is not worth it.
    alike = check->bands_alike && check->glyph_bands <= 2 * check->glyphs;
  }
  fz_always(ctx) { fz_drop_device(ctx, device); }
  fz_catch(ctx) { return false; }
  return alike;
}

// The list rasterised at `ctm` into `samples`, the page's own pixels (area's
// width x height, four bytes each, already opaque white: the paper), on a
// context of its own and without the document: this pass runs beside other
// requests of the view. The page is painted straight onto its paper, as a
// printer would, so that nothing is laid over white afterwards; MuPDF only
// borrows the samples, so no copy of the page is made in memory the parser
// frees.
// `area` may be a band of the page's rows, `samples` then its first row:
// only what the list has inside the band is drawn, the rest passed over.
bool draw_list(fz_context* ctx, fz_display_list* list, fz_matrix ctm, fz_irect area, unsigned char* samples,
               fz_cookie* cookie) {
  fz_pixmap* volatile pixmap = nullptr;
  fz_device* volatile device = nullptr;
  fz_try(ctx) {
    pixmap = fz_new_pixmap_with_bbox_and_data(ctx, fz_device_rgb(ctx), area, nullptr, 1, samples);
    device = fz_new_draw_device(ctx, fz_identity, pixmap);
    fz_run_display_list(ctx, list, device, ctm, fz_rect_from_irect(area), cookie);
    fz_close_device(ctx, device);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, device);
    fz_drop_pixmap(ctx, pixmap);
  }
  fz_catch(ctx) { return false; }
  return true;
}

// Kept pages are whitened a piece at a time: one call over a large page
// writes past the caches, and drawing and marking the page would then fetch
// every line back from memory.
constexpr std::size_t whiten_step = 256 * 1024;

// The whole large pages a page's storage spans, where it asks for them: an
// empty range (first == end) where it spans none.
struct LargePages {
  std::uintptr_t first;
  std::uintptr_t end;
};

LargePages large_pages_of(const crypto::WipingBytes& storage) {
  constexpr std::uintptr_t large_page = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(storage.data());
  const std::uintptr_t first = (start + large_page - 1) & ~(large_page - 1);
  const std::uintptr_t end = (start + storage.capacity()) & ~(large_page - 1);
  return end > first ? LargePages{.first = first, .end = end} : LargePages{.first = start, .end = start};
}

// A page's storage asked to be held in the system's large pages where the
// system gives them only when asked: a large page spans thousands of small
// ones, and marking it, whose spans step from row to row, would otherwise
// look up a new one every row or two. A hint only: without it the page is
// drawn the same.
void ask_for_large_pages(crypto::WipingBytes& storage) {
#if defined(MADV_HUGEPAGE)
  const LargePages large = large_pages_of(storage);
  if (large.end > large.first) ::madvise(reinterpret_cast<void*>(large.first), large.end - large.first, MADV_HUGEPAGE);
#else
  (void)storage;
#endif
}

// The small pages of the first `bytes` of fresh storage, those outside its
// large pages, given their memory by the system in one step before they are
// first written: given one by one, as each is first written, they took
// twice as long on some computers, longer than drawing the page. A large
// page is given in one step when it is first written anyway: asked for
// ahead as well, the large pages gained nothing and made wide pages slower
// on a busy computer. A hint only, which leaves the bytes as they are.
void give_memory_at_once(crypto::WipingBytes& storage, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  static const auto small_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(storage.data());
  const std::uintptr_t first = start & ~(small_page - 1);
  const std::uintptr_t end = (start + bytes + small_page - 1) & ~(small_page - 1);
  auto give = [](std::uintptr_t from, std::uintptr_t to) {
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  };
  const LargePages large = large_pages_of(storage);
  if (large.end == large.first) {
    give(first, end);
    return;
  }
  give(first, std::min(large.first, end));
  give(std::max(large.end, first), end);
#else
  (void)storage;
  (void)bytes;
#endif
}

// `storage` made `bytes` long and opaque white, the paper the page is drawn
// on. A buffer kept from an earlier page is whitened where it stands; one
// too small is replaced by a fresh one, made white as it is made, so that
// no byte is written twice and the old pixels are not copied across.
void whiten_page_storage(crypto::WipingBytes& storage, std::size_t bytes) {
  if (storage.capacity() < bytes) {
    crypto::wipe_and_release(storage);
    storage.reserve(bytes);
    ask_for_large_pages(storage);
    give_memory_at_once(storage, bytes);
    storage.resize(bytes, 0xFF);
    return;
  }
  storage.resize(bytes);
  for (std::size_t at = 0; at < bytes; at += whiten_step)
    std::memset(storage.data() + at, 0xFF, std::min(whiten_step, bytes - at));
}

// `storage` made `bytes` long for a page drawn band by band; true when it is
// white already (a fresh buffer, whitened as it is made), false when it was
// an earlier page's, whose bands are whitened one at a time before each is
// drawn.
bool size_page_storage(crypto::WipingBytes& storage, std::size_t bytes) {
  if (storage.capacity() < bytes) {
    whiten_page_storage(storage, bytes);
    return true;
  }
  storage.resize(bytes);
  return false;
}

// The rows of a band of a marked page: as many as fill about a core's
// second-level cache (1 MiB here), so that the band is whitened, drawn and
// marked while it is mostly still there (a large page drawn whole has left
// the caches by the time it is marked, and every inked span of the mark then
// waits for its line from memory), and few enough bands that the list,
// walked once for each, costs little: each band draws every text object
// that reaches it whole, glyph by glyph, and at half this size those walks
// cost more than the band's lines that leave the cache (a steady page took
// 4 % longer at 2,048 pixels, and half as long again at 3,300).
std::uint32_t band_rows(std::uint32_t width) {
  constexpr std::size_t band_bytes = 1024 * 1024;
  const std::size_t rows = band_bytes / (std::max<std::size_t>(width, 1) * 4);
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(rows, 16, 256));
}

bool has_pdf_header(crypto::ByteView bytes) {
  constexpr std::string_view marker = "%PDF-";
  if (bytes.size() < marker.size()) return false;
  std::size_t last_start = std::min(PdfLimits::header_search - 1, bytes.size() - marker.size());
  for (std::size_t at = 0; at <= last_start; ++at) {
    if (std::memcmp(bytes.data() + at, marker.data(), marker.size()) == 0) return true;
  }
  return false;
}

}  // namespace

struct PdfDocument::State {
  // One parser of the document: a context of its own, cloned from the
  // document's, and the document opened on it. One thread at a time uses it.
  struct Interpreter {
    fz_context* ctx = nullptr;
    fz_document* document = nullptr;
  };

  crypto::WipingBytes bytes;
  ParserMemory memory;
  ParserLocks locks;
  fz_locks_context lockers{};
  fz_alloc_context allocator{};
  // Only ever cloned, under `clone_lock`: the interpreters and the draws
  // work on contexts of their own.
  fz_context* ctx = nullptr;
  std::mutex clone_lock;
  std::uint32_t pages = 0;
  // Each page's true size once read, the bits of its width and height in
  // points as 32-bit floats, width << 32 | height; 0 until then (no side is
  // under a point). Read without a lock, so that a page being drawn holds
  // up no other.
  std::unique_ptr<std::atomic<std::uint64_t>[]> sizes;

  // Interpreters not in use, and how many there are in all. A page whose
  // interpreter's pass runs long keeps only its own: another page opens the
  // document again rather than wait, up to PdfLimits::most_interpreters.
  std::mutex pool_lock;
  std::condition_variable given_back;
  std::vector<Interpreter> idle;
  std::size_t interpreters = 0;
  // An open that failed (the parser's memory is short) is not tried again
  // until an interpreter comes back.
  bool open_failed = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // The parsers go first: their streams still point into the bytes.
    for (Interpreter& interpreter : idle) {
      fz_drop_document(interpreter.ctx, interpreter.document);
      fz_drop_context(interpreter.ctx);
    }
    if (ctx != nullptr) fz_drop_context(ctx);
  }
};

namespace {

using Interpreter = PdfDocument::State::Interpreter;

// A fresh interpreter, or nothing when the document does not open again
// as it first did.
std::optional<Interpreter> open_interpreter(PdfDocument::State& s, int* page_count = nullptr) {
  fz_context* ctx = nullptr;
  {
    std::lock_guard lock(s.clone_lock);
    ctx = fz_clone_context(s.ctx);
  }
  if (ctx == nullptr) return std::nullopt;
  Interpreter interpreter{ctx, nullptr};
  const int pages = open_and_count(ctx, s.bytes.data(), s.bytes.size(), &interpreter.document);
  if (page_count != nullptr) *page_count = pages;
  if (pages < 0 || (page_count == nullptr && static_cast<std::uint32_t>(pages) != s.pages)) {
    if (pages >= 0) fz_drop_document(ctx, interpreter.document);
    fz_drop_context(ctx);
    return std::nullopt;
  }
  return interpreter;
}

// An interpreter for this thread alone until the lease ends: an idle one, a
// new one while there may be more, or else the first to come back. A stop
// sets only the draw's abort flag, so the wait looks at the flag every 50 ms.
class InterpreterLease {
 public:
  static std::optional<InterpreterLease> take(PdfDocument::State& s, int& abort) {
    std::unique_lock lock(s.pool_lock);
    for (;;) {
      if (abort_set(abort)) return std::nullopt;
      if (!s.idle.empty()) {
        Interpreter interpreter = s.idle.back();
        s.idle.pop_back();
        return InterpreterLease(s, interpreter);
      }
      if (s.interpreters < PdfLimits::most_interpreters && !s.open_failed) {
        ++s.interpreters;
        lock.unlock();
        auto opened = open_interpreter(s);
        lock.lock();
        if (opened) return InterpreterLease(s, *opened);
        --s.interpreters;
        s.open_failed = true;
        continue;
      }
      s.given_back.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  InterpreterLease(InterpreterLease&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), interpreter_(other.interpreter_) {}
  InterpreterLease& operator=(InterpreterLease&&) = delete;
  ~InterpreterLease() { give_back(); }

  [[nodiscard]] fz_context* ctx() const noexcept { return interpreter_.ctx; }
  [[nodiscard]] fz_document* document() const noexcept { return interpreter_.document; }
  void give_back() {
    if (state_ == nullptr) return;
    {
      std::lock_guard lock(state_->pool_lock);
      state_->idle.push_back(interpreter_);
      state_->open_failed = false;
    }
    state_->given_back.notify_one();
    state_ = nullptr;
  }

 private:
  InterpreterLease(PdfDocument::State& s, Interpreter interpreter) : state_(&s), interpreter_(interpreter) {}
  PdfDocument::State* state_;
  Interpreter interpreter_;
};

constexpr std::uint64_t packed_size(float width, float height) noexcept {
  return std::uint64_t{std::bit_cast<std::uint32_t>(width)} << 32 | std::bit_cast<std::uint32_t>(height);
}

struct TrueSize {
  float width = 0;
  float height = 0;
};

constexpr TrueSize unpacked_size(std::uint64_t packed) noexcept {
  return {.width = std::bit_cast<float>(static_cast<std::uint32_t>(packed >> 32)),
          .height = std::bit_cast<float>(static_cast<std::uint32_t>(packed))};
}

// The size the page is listed with: its true size rounded up to whole points.
std::pair<std::uint32_t, std::uint32_t> listed_size(TrueSize size) noexcept {
  return {static_cast<std::uint32_t>(std::ceil(size.width)), static_cast<std::uint32_t>(std::ceil(size.height))};
}

}  // namespace

PdfDocument::PdfDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

std::uint32_t PdfDocument::page_count() const noexcept { return state_->pages; }

std::size_t PdfDocument::busy_interpreters() const {
  std::lock_guard lock(state_->pool_lock);
  return state_->interpreters - state_->idle.size();
}

std::expected<PdfDocument, ViewerError> open_pdf_document(crypto::WipingBytes bytes) {
  if (!has_pdf_header(bytes)) {
    crypto::wipe_and_release(bytes);
    return std::unexpected(ViewerError::message("not a PDF"));
  }
  const ViewerError damaged = ViewerError::message("damaged or password-protected PDF");
  auto state = std::make_unique<PdfDocument::State>();
  state->bytes = std::move(bytes);
  state->ctx = new_parser(state->memory, state->allocator, state->locks, state->lockers);
  if (state->ctx == nullptr) return std::unexpected(damaged);
  int pages = -1;
  auto first = open_interpreter(*state, &pages);
  if (!first) return std::unexpected(damaged);
  state->idle.push_back(*first);
  state->interpreters = 1;
  if (pages == 0) return std::unexpected(ViewerError::message("the PDF has no pages"));
  if (static_cast<std::uint32_t>(pages) > PdfLimits::most_pages)
    return std::unexpected(ViewerError::too_large("pages"));
  state->pages = static_cast<std::uint32_t>(pages);
  state->sizes = std::make_unique<std::atomic<std::uint64_t>[]>(state->pages);
  return PdfDocument(std::move(state));
}

namespace {

// The size of page `page` read on an interpreter this thread holds, and
// kept; `mapped` while the page tree's map is loaded.
std::expected<std::pair<std::uint32_t, std::uint32_t>, ViewerError> read_page_size(PdfDocument::State& s,
                                                                                   fz_context* ctx, pdf_document* pdf,
                                                                                   std::uint32_t page, bool mapped) {
  auto usable = [](float side) {
    return std::isfinite(side) && side >= 1.0F && side <= PdfLimits::largest_side_points;
  };
  const ViewerError unusable = ViewerError::message("unusable page size");
  if (pdf == nullptr) return std::unexpected(unusable);
  pdf_obj* volatile object = nullptr;
  fz_try(ctx) { object = keep_page_object(ctx, pdf, static_cast<int>(page), mapped); }
  fz_catch(ctx) { return std::unexpected(unusable); }
  float written_width = 0;
  float written_height = 0;
  fz_rect bounds{};
  const bool written = written_page_size(ctx, object, &written_width, &written_height);
  const bool bounded = page_bounds(ctx, object, &bounds);
  pdf_drop_obj(ctx, object);
  if (written && (!usable(written_width) || !usable(written_height))) return std::unexpected(unusable);
  if (!bounded) return std::unexpected(unusable);
  float width = bounds.x1 - bounds.x0;
  float height = bounds.y1 - bounds.y0;
  if (!usable(width) || !usable(height)) return std::unexpected(unusable);
  s.sizes[page].store(packed_size(width, height), std::memory_order_release);
  return listed_size({.width = width, .height = height});
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> known_page_size(const PdfDocument::State& s,
                                                                       std::uint32_t page) {
  const std::uint64_t known = s.sizes[page].load(std::memory_order_acquire);
  if (known == 0) return std::nullopt;
  return listed_size(unpacked_size(known));
}

}  // namespace

std::expected<std::pair<std::uint32_t, std::uint32_t>, ViewerError> pdf_page_size(const PdfDocument& document,
                                                                                  std::uint32_t page) {
  PdfDocument::State& s = *document.state_;
  if (page >= s.pages) return std::unexpected(ViewerError::no_such_page());
  if (auto known = known_page_size(s, page)) return *known;
  int never_stopped = 0;
  auto interpreter = InterpreterLease::take(s, never_stopped);
  if (!interpreter) return std::unexpected(ViewerError::message("unusable page size"));
  fz_context* ctx = interpreter->ctx();
  return read_page_size(s, ctx, pdf_specifics(ctx, interpreter->document()), page, false);
}

std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, ViewerError> pdf_page_sizes(
    const PdfDocument& document) {
  PdfDocument::State& s = *document.state_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  sizes.reserve(s.pages);
  int never_stopped = 0;
  auto interpreter = InterpreterLease::take(s, never_stopped);
  if (!interpreter) return std::unexpected(ViewerError::message("unusable page size"));
  fz_context* ctx = interpreter->ctx();
  // MuPDF finds a page by walking its tree from the root, each page's walk
  // as long as the pages before it: a map of the tree, made once for the
  // walk and let go after it, makes every page one step away.
  pdf_document* pdf = pdf_specifics(ctx, interpreter->document());
  volatile bool mapped = false;
  if (pdf != nullptr) {
    fz_try(ctx) {
      pdf_load_page_tree(ctx, pdf);
      mapped = true;
    }
    fz_catch(ctx) {}
  }
  std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, ViewerError> result;
  for (std::uint32_t page = 0; page < s.pages; ++page) {
    if (auto known = known_page_size(s, page)) {
      sizes.push_back(*known);
      continue;
    }
    auto size = read_page_size(s, ctx, pdf, page, mapped);
    if (!size) {
      result = std::unexpected(std::move(size.error()));
      break;
    }
    sizes.push_back(*size);
  }
  if (mapped) pdf_drop_page_tree(ctx, pdf);
  if (result) result = std::move(sizes);
  return result;
}

namespace {

// The scale page `size` (true, in points) is drawn at for `width` pixels:
// from its true width, so that the page comes back exactly as wide as asked
// (a scale from the width rounded up to whole points drew an A4 page,
// 595.28 points listed as 596, a pixel or more narrower). The pixel cap was
// held on the listed size, whose height to width can be a little short of
// the page's own: a page that would pass the cap this way, a narrow one
// most, is drawn from its listed width, a little narrower, within it.
struct PageScale {
  float scale = 0;
  bool exact = false;
};

PageScale page_scale(TrueSize size, std::uint32_t width, std::uint32_t page_width) noexcept {
  if (size.width >= 1.0F) {
    const float scale = static_cast<float>(width) / size.width;
    const double rows = std::ceil(static_cast<double>(size.height) * scale);
    if (static_cast<double>(width) * rows <= static_cast<double>(RenderLimits::most_page_pixels))
      return {.scale = scale, .exact = true};
  }
  return {.scale = static_cast<float>(width) / static_cast<float>(std::max<std::uint32_t>(page_width, 1)),
          .exact = false};
}

// Band `first` of `band` rows of `image` (whitened first unless `white`)
// drawn: the rows drawn, or none when it could not be drawn or the watch
// aborted.
std::uint32_t draw_band(fz_context* ctx, fz_display_list* list, fz_matrix ctm, fz_irect area, PageImage& image,
                        bool white, std::uint32_t first, std::uint32_t band, fz_cookie& cookie, DrawWatch& watch) {
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  const std::uint32_t end = std::min(image.height, first + band);
  unsigned char* rows = image.pixels.data() + first * row_bytes;
  if (!white) std::memset(rows, 0xFF, (end - first) * row_bytes);
  const fz_irect part{area.x0, area.y0 + static_cast<int>(first), area.x1, area.y0 + static_cast<int>(end)};
  return draw_list(ctx, list, ctm, part, rows, &cookie) && !watch.aborted() ? end - first : 0;
}

// A page whose watermark's layer is ready drawn and marked band by band, on
// this thread and a helper at once: each takes the next band neither has
// taken, draws it on a context of its own over the one list, and marks it,
// so that on two cores the page takes about half its time. A helper that
// never starts leaves every band to this thread. The helper has the page's
// budget of its own processor time, as this thread has; a stop, or this
// thread's budget spent, ends the helper's band too.
class SharedBands {
 public:
  SharedBands(fz_display_list* list, fz_matrix ctm, fz_irect area, PageImage& image, bool white,
              const Watermark& watermark)
      : list_(list),
        ctm_(ctm),
        area_(area),
        image_(image),
        white_(white),
        band_(band_rows(image.width)),
        watermark_(watermark) {}
  SharedBands(const SharedBands&) = delete;
  SharedBands& operator=(const SharedBands&) = delete;
  ~SharedBands() { stop_helper(); }

  bool draw(fz_context* ctx, fz_cookie& cookie, DrawWatch& watch, std::chrono::milliseconds budget) {
    if (threads::worker_count() > 1 && image_.height > band_) {
      // Room for every band, so that the helper never allocates under the lock.
      unmarked_.reserve((image_.height + band_ - 1) / band_);
      helper_ctx_ = fz_clone_context(ctx);
      if (helper_ctx_ != nullptr) helper_ = start_marking_helper([this, budget](std::size_t) { help(budget); });
    }
    while (const auto first = take()) {
      const std::uint32_t drawn = draw_band(ctx, list_, ctm_, area_, image_, white_, *first, band_, cookie, watch);
      if (drawn == 0) {
        stop_helper();
        return false;
      }
      watermark_.apply_rows(image_, *first, *first + drawn);
    }
    // Every band is taken: the helper's last one is waited for, unless the
    // page is stopped meanwhile.
    {
      std::unique_lock hold(lock_);
      while (helper_busy_) {
        changed_.wait_for(hold, std::chrono::milliseconds(50));
        if (watch.aborted()) std::atomic_ref<int>(helper_cookie_.abort).store(1);
      }
    }
    stop_helper();
    // Rows the helper drew but had no memory to mark.
    for (const auto& [first, end] : unmarked_) watermark_.apply_rows(image_, first, end);
    return !failed_;
  }

 private:
  // The first row of the next band, or none once all are taken or one
  // could not be drawn; `helping`: the helper takes it.
  std::optional<std::uint32_t> take(bool helping = false) {
    std::lock_guard hold(lock_);
    if (failed_ || next_ >= image_.height) return std::nullopt;
    const std::uint32_t first = next_;
    next_ += std::min(band_, image_.height - next_);
    if (helping) helper_busy_ = true;
    return first;
  }

  void help(std::chrono::milliseconds budget) {
    DrawWatch watch(helper_cookie_.abort, nullptr);
    watch.start_budget(budget);
    while (const auto taken = take(true)) {
      const std::uint32_t first = *taken;
      const std::uint32_t drawn =
          draw_band(helper_ctx_, list_, ctm_, area_, image_, white_, first, band_, helper_cookie_, watch);
      bool marked = false;
      if (drawn != 0) {
        try {
          watermark_.apply_rows(image_, first, first + drawn);
          marked = true;
        } catch (const std::exception&) {
          // Out of memory: the drawing thread marks these rows, where a
          // failure is the page's to report.
        }
      }
      {
        std::lock_guard hold(lock_);
        helper_busy_ = false;
        if (drawn == 0) failed_ = true;
        if (drawn != 0 && !marked) unmarked_.emplace_back(first, first + drawn);
      }
      changed_.notify_one();
    }
  }

  // The helper takes no more bands, ends the one it draws, and is gone.
  void stop_helper() {
    {
      std::lock_guard hold(lock_);
      if (helper_busy_) std::atomic_ref<int>(helper_cookie_.abort).store(1);
      next_ = image_.height;
    }
    helper_.wait();
    if (helper_ctx_ != nullptr) fz_drop_context(helper_ctx_);
    helper_ctx_ = nullptr;
  }

  fz_display_list* const list_;
  const fz_matrix ctm_;
  const fz_irect area_;
  PageImage& image_;
  const bool white_;
  const std::uint32_t band_;
  const Watermark& watermark_;
  fz_context* helper_ctx_ = nullptr;
  fz_cookie helper_cookie_{};
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint32_t next_ = 0;
  bool helper_busy_ = false;
  bool failed_ = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> unmarked_;
  threads::Helpers helper_;
};

// The first page at a width marked on a helper as the drawing thread
// finishes its bands, the layer's rows made for each as it goes, so that the
// page waits for its drawing and the marking of what is left when the
// drawing ends. The helper starts before the page is read: while nothing
// drawn waits for it, it draws the lines' tile and makes the layer's rows
// ahead, down to the rows the page is expected to have, and marks each band
// from them once it is drawn.
// On the first page with no layer at all, the drawing thread then marks from
// the bottom up, a band at a time, until it meets the helper: from the
// layer once the helper has made all of the page's rows, else sampling and
// laying the rows at once without keeping them. The layer kept is the
// helper's, and the next page at the width, whose drawing thread waits for
// its helper, makes the rest of it (were the drawing thread to take the
// bottom of every page, the layer would never reach it). What the helper did
// not mark (all of it, when it never started) is then marked on the drawing
// thread.
class MarkedBeside {
 public:
  // `rows`: the rows the page is expected to have, until `sized` says.
  MarkedBeside(Watermark::Making& making, PageImage& image, std::uint32_t band, std::uint32_t rows)
      : making_(making), image_(image), band_(band), from_bottom_(making.starts_afresh()), ahead_(rows), limit_(rows) {
    helper_ = start_marking_helper([this](std::size_t) { mark_as_drawn(); });
  }
  MarkedBeside(const MarkedBeside&) = delete;
  MarkedBeside& operator=(const MarkedBeside&) = delete;
  ~MarkedBeside() { stop(true); }

  // The page's rows, once its size is known and before any band is drawn.
  void sized(std::uint32_t rows) {
    {
      std::lock_guard hold(lock_);
      ahead_ = rows;
      limit_ = rows;
    }
    changed_.notify_one();
  }

  void drawn(std::uint32_t end) {
    {
      std::lock_guard hold(lock_);
      drawn_ = end;
    }
    changed_.notify_one();
  }

  // Once every band is drawn: the rows the helper has not marked.
  void finish() {
    for (;;) {
      std::uint32_t first = 0;
      std::uint32_t end = 0;
      bool laid = false;
      {
        std::lock_guard hold(lock_);
        if (limit_ <= taken_) break;
        // The helper makes no more rows once it has made the page's: the
        // layer's rows are then read on both threads.
        laid = laid_ >= image_.height;
        if (!from_bottom_ && !laid) break;
        end = limit_;
        first = end - std::min(band_, end - taken_);
        limit_ = first;
      }
      if (laid) {
        making_.apply_rows(image_, first, end);
      } else {
        making_.apply_rows_unkept(image_, first, end);
      }
    }
    stop(false);
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    {
      std::lock_guard hold(lock_);
      first = marked_;
      end = limit_;
    }
    if (first < end) making_.apply_rows(image_, first, end);
  }

 private:
  // No more bands come; `abandon`: those drawn are not to be marked either.
  void stop(bool abandon) {
    {
      std::lock_guard hold(lock_);
      done_ = true;
      abandoned_ = abandoned_ || abandon;
    }
    changed_.notify_one();
    helper_.wait();
  }

  // Takes the rows drawn a band at a time, from the top, until they meet
  // those the drawing thread took from the bottom; while no drawn rows wait,
  // makes the layer's next rows.
  void mark_as_drawn() {
    std::unique_lock hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return (drawn_ > taken_ && taken_ < limit_) || done_ || laid_ < ahead_; });
      if (abandoned_) return;
      if (drawn_ > taken_ && taken_ < limit_) {
        const std::uint32_t first = taken_;
        const std::uint32_t end = std::min({drawn_, limit_, first + band_});
        taken_ = end;
        hold.unlock();
        try {
          making_.apply_rows(image_, first, end);
        } catch (const std::exception&) {
          // Out of memory: the drawing thread tries these rows again.
          return;
        }
        hold.lock();
        marked_ = end;
        laid_ = std::max(laid_, end);
        continue;
      }
      if (done_) return;
      const std::uint32_t rows = ahead_;
      const std::uint32_t end = std::min(rows, laid_ + band_);
      hold.unlock();
      try {
        making_.lay_rows(end, rows);
      } catch (const std::exception&) {
        // Out of memory: the bands are marked without these rows.
        return;
      }
      hold.lock();
      laid_ = std::max(laid_, end);
    }
  }

  Watermark::Making& making_;
  PageImage& image_;
  const std::uint32_t band_;
  const bool from_bottom_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint32_t ahead_;     // the rows to make ahead
  std::uint32_t laid_ = 0;  // rows up to here are made
  std::uint32_t drawn_ = 0;
  std::uint32_t taken_ = 0;   // rows up to here are the helper's
  std::uint32_t marked_ = 0;  // and those up to here it has marked
  std::uint32_t limit_;       // rows from here on are the drawing thread's
  bool done_ = false;
  bool abandoned_ = false;
  threads::Helpers helper_;
};

bool draw_in_bands_making(fz_context* ctx, fz_display_list* list, fz_matrix ctm, fz_irect area, PageImage& image,
                          bool white, fz_cookie& cookie, DrawWatch& watch, MarkedBeside& marker) {
  const std::uint32_t band = band_rows(image.width);
  for (std::uint32_t first = 0; first < image.height; first += band) {
    const std::uint32_t drawn = draw_band(ctx, list, ctm, area, image, white, first, band, cookie, watch);
    if (drawn == 0) return false;
    marker.drawn(first + drawn);
  }
  marker.finish();
  return true;
}

// The rows page `page` has at `width` by its size as read (read here when it
// was not), when that size draws it exactly that wide: what the first page
// at a width makes its watermark's layer for while the page is read.
std::optional<std::uint32_t> expected_rows(PdfDocument::State& s, fz_context* ctx, fz_document* document,
                                           std::uint32_t page, std::uint32_t width, std::uint32_t page_width) {
  if (s.sizes[page].load(std::memory_order_acquire) == 0 &&
      !read_page_size(s, ctx, pdf_specifics(ctx, document), page, false)) {
    return std::nullopt;
  }
  const TrueSize size = unpacked_size(s.sizes[page].load(std::memory_order_acquire));
  const PageScale scale = page_scale(size, width, page_width);
  if (!scale.exact) return std::nullopt;
  return static_cast<std::uint32_t>(std::ceil(static_cast<double>(size.height) * scale.scale));
}

// One try at drawing the page. The budget starts once the page has an
// interpreter; the draw is stopped at once, as can't be drawn, when `stop`
// is stopped before.
std::expected<PageImage, ViewerError> draw_pdf_page(PdfDocument::State& s, std::uint32_t page, std::uint32_t width,
                                                    std::uint32_t page_width, fz_cookie& cookie, DrawWatch& watch,
                                                    std::chrono::milliseconds budget, crypto::WipingBytes& storage,
                                                    const Watermark* watermark) {
  const ViewerError cannot_draw = ViewerError::cannot_draw();
  const bool marked = watermark != nullptr && !watermark->lines().empty();
  fz_rect bounds{};
  fz_display_list* list = nullptr;
  fz_context* ctx = nullptr;
  PageImage image;
  // The first page at a width has its watermark's layer made on a helper
  // from before it is read, and marked from it as it is drawn.
  std::optional<Watermark::Making> making;
  std::optional<MarkedBeside> beside;
  {
    auto interpreter = InterpreterLease::take(s, cookie.abort);
    if (!interpreter) return std::unexpected(cannot_draw);
    watch.start_budget(budget);
    if (marked) {
      const auto rows = expected_rows(s, interpreter->ctx(), interpreter->document(), page, width, page_width);
      if (rows && !watermark->ready_for(width, *rows) && Watermark::keeps_layer_for(width, *rows)) {
        making.emplace(watermark->start_making(width));
        beside.emplace(*making, image, band_rows(width), *rows);
      }
    }
    list = list_page(interpreter->ctx(), interpreter->document(), static_cast<int>(page), &cookie, &bounds);
    if (list != nullptr) ctx = fz_clone_context(interpreter->ctx());
    if (ctx == nullptr || watch.aborted()) {
      fz_drop_display_list(interpreter->ctx(), list);
      fz_drop_context(ctx);
      return std::unexpected(cannot_draw);
    }
  }
  const PageScale scale =
      page_scale({.width = bounds.x1 - bounds.x0, .height = bounds.y1 - bounds.y0}, width, page_width);
  const fz_matrix ctm = fz_scale(scale.scale, scale.scale);
  fz_irect area = fz_round_rect(fz_transform_rect(bounds, ctm));
  // The true width times its scale is the width asked, give or take the
  // last bit of a float, which the rounding could make a column more or less.
  if (scale.exact) area.x1 = area.x0 + static_cast<int>(width);
  image.width = static_cast<std::uint32_t>(std::max(area.x1 - area.x0, 0));
  image.height = static_cast<std::uint32_t>(std::max(area.y1 - area.y0, 0));
  const std::size_t bytes = std::size_t{image.width} * image.height * 4;
  // The page is held to the parser's memory, as when MuPDF made its pixels.
  if (bytes > PdfLimits::parser_memory) {
    fz_drop_display_list(ctx, list);
    fz_drop_context(ctx);
    return std::unexpected(cannot_draw);
  }
  // A page that came out another width than its size as read said, or too
  // large to keep its layer, is marked as any other page.
  if (beside && (image.width != width || !Watermark::keeps_layer_for(image.width, image.height))) {
    beside.reset();
    making.reset();
  }
  if (beside) beside->sized(image.height);
  // A marked page that is drawn the same in bands is drawn and marked band
  // by band, each band while it is still in the cache; the first page at a
  // width is marked band by band beside its drawing, as its layer is made.
  if (marked &&
      (watermark->ready_for(image.width, image.height) || Watermark::keeps_layer_for(image.width, image.height)) &&
      drawn_alike_in_bands(ctx, list, ctm, band_rows(image.width))) {
    const bool white = size_page_storage(storage, bytes);
    image.pixels = std::move(storage);
    bool drawn = false;
    if (!beside && watermark->ready_for(image.width, image.height)) {
      SharedBands bands(list, ctm, area, image, white, *watermark);
      drawn = bands.draw(ctx, cookie, watch, budget);
    } else {
      if (!beside) {
        making.emplace(watermark->start_making(image.width));
        beside.emplace(*making, image, band_rows(image.width), image.height);
      }
      drawn = draw_in_bands_making(ctx, list, ctm, area, image, white, cookie, watch, *beside);
      beside.reset();
      if (drawn) making->keep();
    }
    fz_drop_display_list(ctx, list);
    fz_drop_context(ctx);
    if (!drawn || watch.aborted()) {
      storage = std::move(image.pixels);
      return std::unexpected(cannot_draw);
    }
    return image;
  }
  // Otherwise the page is drawn whole, a first page at a width with its
  // watermark's layer made beside it, and marked once both are done. A
  // maker that had not started when the page is drawn never runs: the page
  // is then marked after it is drawn, as ever.
  threads::Helpers layer_maker;
  if (marked && !beside && !watermark->ready_for(image.width, image.height)) {
    layer_maker = start_marking_helper([watermark, width = image.width, rows = image.height](std::size_t) {
      try {
        watermark->prepare(width, rows);
      } catch (const std::exception&) {
        // Out of memory: marking the page after it is drawn tries again,
        // where a failure is the page's to report.
      }
    });
  }
  whiten_page_storage(storage, bytes);
  const bool drawn = draw_list(ctx, list, ctm, area, storage.data(), &cookie);
  fz_drop_display_list(ctx, list);
  fz_drop_context(ctx);
  layer_maker.wait();
  // An aborted draw leaves a part-drawn page: it is not shown half drawn,
  // and its pixels stay in the storage, which wipes them.
  if (!drawn || watch.aborted()) return std::unexpected(cannot_draw);
  image.pixels = std::move(storage);
  if (beside) {
    // Marked from both ends, as a page drawn in bands once its last band is.
    beside->drawn(image.height);
    beside->finish();
    beside.reset();
    making->keep();
  } else if (watermark != nullptr) {
    watermark->apply(image);
  }
  return image;
}

}  // namespace

std::expected<PageImage, ViewerError> render_pdf_page(const PdfDocument& document, std::uint32_t page,
                                                      std::uint32_t width, std::uint32_t page_width, DrawStop* stop,
                                                      std::chrono::milliseconds budget, crypto::WipingBytes storage,
                                                      const Watermark* watermark) {
  PdfDocument::State& s = *document.state_;
  if (page >= s.pages) return std::unexpected(ViewerError::no_such_page());
  fz_cookie cookie{};
  DrawWatch watch(cookie.abort, stop);
  return draw_pdf_page(s, page, width, page_width, cookie, watch, budget, storage, watermark);
}

}  // namespace tuq::viewer
