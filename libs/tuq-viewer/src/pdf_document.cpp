#include "tuq/viewer/pdf_document.hpp"

#include <mupdf/fitz.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tuq/crypto/secret.hpp"

// MuPDF reports failures by longjmp inside fz_try/fz_catch. Every call into it
// sits in one of the small functions below, which hold no C++ object with a
// destructor while MuPDF runs, so no jump ever crosses one.

namespace tuq::viewer {
namespace {

// The parser's allocator: each block carries its size, so that a block can be
// wiped when freed and the document held to its memory limit.
struct ParserMemory {
  std::size_t in_use = 0;
};

constexpr std::size_t block_header = 16;

void* parser_malloc(void* user, std::size_t size) {
  auto* memory = static_cast<ParserMemory*>(user);
  if (size > PdfLimits::parser_memory - memory->in_use) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + block_header));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  memory->in_use += size;
  return block + block_header;
}

void parser_free(void* user, void* pointer) {
  if (pointer == nullptr) return;
  auto* memory = static_cast<ParserMemory*>(user);
  auto* block = static_cast<unsigned char*>(pointer) - block_header;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  crypto::wipe(crypto::MutableByteView(block, size + block_header));
  memory->in_use -= size;
  std::free(block);
}

void* parser_realloc(void* user, void* old, std::size_t size) {
  if (old == nullptr) return parser_malloc(user, size);
  if (size == 0) {
    parser_free(user, old);
    return nullptr;
  }
  std::size_t old_size = 0;
  std::memcpy(&old_size, static_cast<unsigned char*>(old) - block_header, sizeof old_size);
  void* grown = parser_malloc(user, size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, old, std::min(old_size, size));
  parser_free(user, old);
  return grown;
}

void ignore_message(void*, const char*) {}

fz_context* new_parser(ParserMemory& memory, fz_alloc_context& allocator) {
  allocator = fz_alloc_context{&memory, parser_malloc, parser_realloc, parser_free};
  fz_context* ctx = fz_new_context(&allocator, nullptr, PdfLimits::parser_cache);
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
// scanning the bytes) and counts its pages; -1 when either fails or the
// document needs a password.
int open_and_count(fz_context* ctx, const unsigned char* data, std::size_t size, fz_document** document) {
  fz_stream* volatile stream = nullptr;
  fz_document* volatile opened = nullptr;
  volatile int pages = -1;
  fz_try(ctx) {
    stream = fz_open_memory(ctx, data, size);
    opened = fz_open_document_with_stream(ctx, "application/pdf", stream);
    if (fz_needs_password(ctx, opened)) fz_throw(ctx, FZ_ERROR_GENERIC, "password");
    pages = fz_count_pages(ctx, opened);
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) {
    fz_drop_document(ctx, opened);
    return -1;
  }
  *document = opened;
  return pages;
}

bool page_bounds(fz_context* ctx, fz_document* document, int page, fz_rect* bounds) {
  fz_page* volatile loaded = nullptr;
  volatile bool ok = false;
  fz_try(ctx) {
    loaded = fz_load_page(ctx, document, page);
    *bounds = fz_bound_page(ctx, loaded);
    ok = true;
  }
  fz_always(ctx) { fz_drop_page(ctx, loaded); }
  fz_catch(ctx) { return false; }
  return ok;
}

fz_pixmap* draw_page(fz_context* ctx, fz_document* document, int page, float scale) {
  fz_pixmap* volatile pixmap = nullptr;
  fz_try(ctx) {
    pixmap = fz_new_pixmap_from_page_number(ctx, document, page, fz_scale(scale, scale), fz_device_rgb(ctx), 1);
  }
  fz_catch(ctx) { return nullptr; }
  return pixmap;
}

// One premultiplied RGBA pixel, read as a word in memory order, over white:
// each colour plus what the alpha leaves of the paper, c + (255 - a) held at
// 255, and alpha then full. The three sums are made in one word with a
// saturating add per byte, so that there is no branch and the compiler can
// work on several pixels at once.
constexpr bool little_endian = std::endian::native == std::endian::little;
constexpr std::uint32_t colour_bytes = little_endian ? 0x00FFFFFFU : 0xFFFFFF00U;
constexpr std::uint32_t alpha_byte = ~colour_bytes;
constexpr unsigned alpha_shift = little_endian ? 24 : 0;
constexpr std::uint32_t each_colour = little_endian ? 0x00010101U : 0x01010100U;
constexpr std::uint32_t low_bits = 0x7F7F7F7FU & colour_bytes;
constexpr std::uint32_t high_bits = 0x80808080U & colour_bytes;

constexpr std::uint32_t over_white(std::uint32_t pixel) noexcept {
  const std::uint32_t colour = pixel & colour_bytes;
  const std::uint32_t paper = (255U - ((pixel >> alpha_shift) & 0xFFU)) * each_colour;
  const std::uint32_t sum = ((colour & low_bits) + (paper & low_bits)) ^ ((colour ^ paper) & high_bits);
  const std::uint32_t carried = ((colour & paper) | ((colour | paper) & ~sum)) & high_bits;
  return sum | ((carried >> 7) * 0xFFU) | alpha_byte;
}

static_assert(over_white(little_endian ? 0x00000000U : 0x00000000U) == 0xFFFFFFFFU, "clear is paper");
static_assert(over_white(little_endian ? 0xFF102030U : 0x302010FFU) == (little_endian ? 0xFF102030U : 0x302010FFU),
              "opaque stays");
static_assert(over_white(little_endian ? 0x80FF0180U : 0x8001FF80U) == (little_endian ? 0xFFFF80FFU : 0xFF80FFFFU),
              "sums above 255 are held there");

void lay_over_white(const unsigned char* from, std::uint8_t* to, std::uint32_t width) noexcept {
  constexpr std::uint32_t block = 16;
  std::uint32_t x = 0;
  for (; x + block <= width; x += block, from += 4 * block, to += 4 * block) {
    std::uint32_t words[block];
    std::memcpy(words, from, sizeof words);
    for (std::uint32_t& word : words) word = over_white(word);
    std::memcpy(to, words, sizeof words);
  }
  for (; x < width; ++x, from += 4, to += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, from, sizeof word);
    word = over_white(word);
    std::memcpy(to, &word, sizeof word);
  }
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
  crypto::WipingBytes bytes;
  ParserMemory memory;
  fz_alloc_context allocator{};
  fz_context* ctx = nullptr;
  fz_document* document = nullptr;
  std::uint32_t pages = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // The parser goes first: its streams still point into the bytes.
    if (ctx != nullptr) {
      fz_drop_document(ctx, document);
      fz_drop_context(ctx);
    }
  }
};

PdfDocument::PdfDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

std::uint32_t PdfDocument::page_count() const noexcept { return state_->pages; }

std::expected<PdfDocument, ViewerError> open_pdf_document(crypto::WipingBytes bytes) {
  if (!has_pdf_header(bytes)) {
    crypto::wipe_and_release(bytes);
    return std::unexpected(ViewerError::message("not a PDF"));
  }
  auto state = std::make_unique<PdfDocument::State>();
  state->bytes = std::move(bytes);
  state->ctx = new_parser(state->memory, state->allocator);
  if (state->ctx == nullptr) return std::unexpected(ViewerError::message("damaged or password-protected PDF"));
  int pages = open_and_count(state->ctx, state->bytes.data(), state->bytes.size(), &state->document);
  if (pages < 0) return std::unexpected(ViewerError::message("damaged or password-protected PDF"));
  if (pages == 0) return std::unexpected(ViewerError::message("the PDF has no pages"));
  if (static_cast<std::uint32_t>(pages) > PdfLimits::most_pages) return std::unexpected(ViewerError::too_large("pages"));
  state->pages = static_cast<std::uint32_t>(pages);
  return PdfDocument(std::move(state));
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, ViewerError> pdf_page_size(const PdfDocument& document,
                                                                                  std::uint32_t page) {
  const PdfDocument::State& s = *document.state_;
  if (page >= s.pages) return std::unexpected(ViewerError::no_such_page());
  fz_rect bounds{};
  if (!page_bounds(s.ctx, s.document, static_cast<int>(page), &bounds)) {
    return std::unexpected(ViewerError::message("unusable page size"));
  }
  float width = bounds.x1 - bounds.x0;
  float height = bounds.y1 - bounds.y0;
  auto usable = [](float side) { return std::isfinite(side) && side >= 1.0F && side <= PdfLimits::largest_side_points; };
  if (!usable(width) || !usable(height)) return std::unexpected(ViewerError::message("unusable page size"));
  return std::pair(static_cast<std::uint32_t>(std::ceil(width)), static_cast<std::uint32_t>(std::ceil(height)));
}

std::expected<PageImage, ViewerError> render_pdf_page(const PdfDocument& document, std::uint32_t page,
                                                      std::uint32_t width, std::uint32_t page_width) {
  const PdfDocument::State& s = *document.state_;
  if (page >= s.pages) return std::unexpected(ViewerError::no_such_page());
  float scale = static_cast<float>(width) / static_cast<float>(std::max<std::uint32_t>(page_width, 1));
  fz_pixmap* pixmap = draw_page(s.ctx, s.document, static_cast<int>(page), scale);
  if (pixmap == nullptr || fz_pixmap_components(s.ctx, pixmap) != 4) {
    fz_drop_pixmap(s.ctx, pixmap);
    return std::unexpected(ViewerError::message("this page can't be drawn"));
  }
  PageImage image;
  image.width = static_cast<std::uint32_t>(fz_pixmap_width(s.ctx, pixmap));
  image.height = static_cast<std::uint32_t>(fz_pixmap_height(s.ctx, pixmap));
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  const unsigned char* samples = fz_pixmap_samples(s.ctx, pixmap);
  auto stride = static_cast<std::size_t>(fz_pixmap_stride(s.ctx, pixmap));
  for (std::uint32_t y = 0; y < image.height; ++y) {
    lay_over_white(samples + y * stride, image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4,
                   image.width);
  }
  fz_drop_pixmap(s.ctx, pixmap);
  return image;
}

}  // namespace tuq::viewer
