#include "tuq/viewer/image_document.hpp"

#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// libjpeg's headers need FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <string>

#include "draw_watch.hpp"
#include "tuq/viewer/resample.hpp"

namespace tuq::viewer {
namespace {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

ViewerError damaged_image() { return ViewerError::message("damaged image"); }

bool starts_with(crypto::ByteView bytes, std::string_view prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

std::string size_text(Size size) { return std::to_string(size.width) + " x " + std::to_string(size.height); }

// The picture's own size against each limit, the limit named in the refusal.
std::optional<ViewerError> size_refusal(Size size) {
  if (size.width == 0 || size.height == 0) return damaged_image();
  if (static_cast<std::uint64_t>(size.width) * size.height > ImageLimits::most_pixels) {
    return ViewerError::too_large("image size: " + size_text(size) + " pixels, more than 100,000,000 pixels");
  }
  if (size.width > ImageLimits::widest) {
    return ViewerError::too_large("image width: " + size_text(size) + " pixels, wider than 20,000 pixels");
  }
  if (size.height > ImageLimits::tallest) {
    return ViewerError::too_large("image height: " + size_text(size) + " pixels, taller than 20,000 pixels");
  }
  return std::nullopt;
}

// The decoder's full-picture limits; the area limit is checked separately first.
bool within_decode_limits(Size size) {
  return size.width > 0 && size.height > 0 && size.width <= ImageLimits::widest &&
         size.height <= ImageLimits::tallest &&
         static_cast<std::uint64_t>(size.width) * size.height * 4 <= ImageLimits::decoder_memory;
}

std::size_t rgba_size(Size size) { return static_cast<std::size_t>(size.width) * size.height * 4; }

// PNG: the size from libpng's simplified interface, the pixels from its full
// reader. The simplified reader draws 16-bit interlaced (Adam7) pictures
// wrong (up to 244 of 255 off, in blocks); the full reader, with its own
// interlace handling, reads every layout right.

bool png_header(crypto::ByteView bytes, Size& size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return false;
  size = {.width = image.width, .height = image.height};
  png_image_free(&image);
  return true;
}

struct PngBytes {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
};

void png_read_bytes(png_structp png, png_bytep into, std::size_t length) {
  auto* bytes = static_cast<PngBytes*>(png_get_io_ptr(png));
  if (length > bytes->size - bytes->at) png_error(png, "the picture ends early");
  std::memcpy(into, bytes->data + bytes->at, length);
  bytes->at += length;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_no_warning(png_structp, png_const_charp) {}

// libpng's errors leave by longjmp to here: every buffer is made before,
// so that the jump passes no C++ object. Any layout becomes 8-bit RGBA:
// palettes and grey expanded, a tRNS colour made transparent, 16-bit
// samples rounded to 8 (taken as sRGB, as the programs that write them mean
// them), and interlaced passes put together.
bool png_read_rows(png_structp png, png_infop info, png_bytepp rows, Size size) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_user_limits(png, ImageLimits::widest, ImageLimits::tallest);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != size.width || png_get_image_height(png, info) != size.height) return false;
  const int colour_type = png_get_color_type(png, info);
  png_set_scale_16(png);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{size.width} * 4) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

bool png_decode(crypto::ByteView bytes, Size size, ImageDocument& into) {
  crypto::WipingBytes& out = into.pixels;
  out.assign(rgba_size(size), 0);
  std::vector<png_bytep> rows(size.height);
  for (std::uint32_t y = 0; y < size.height; ++y) rows[y] = out.data() + std::size_t{y} * size.width * 4;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_no_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngBytes source{.data = bytes.data(), .size = bytes.size(), .at = 0};
  png_set_read_fn(png, &source, png_read_bytes);
  const bool read = png_read_rows(png, info, rows.data(), size);
  png_destroy_read_struct(&png, &info, nullptr);
  return read;
}

// JPEG, through libjpeg-turbo. Its errors leave by longjmp, which lands in
// the function that set it and passes no C++ object with a destructor.

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
// libjpeg only warns when the data ends early or is corrupt, and fills the
// rest of the picture with grey: such a picture is damaged, not shown half.
// Harmless warnings (stray bytes between segments, an unknown JFIF revision)
// stay quiet.
void jpeg_warning(j_common_ptr info, int level) {
  if (level >= 0) return;
  switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION: jpeg_fail(info);
    default: return;
  }
}
void jpeg_no_output(j_common_ptr) {}

void jpeg_prepare(jpeg_decompress_struct& info, JpegErrors& errors) {
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_warning;
  errors.manager.output_message = jpeg_no_output;
}

bool jpeg_header(crypto::ByteView bytes, Size& size) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  jpeg_prepare(info, errors);
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  size = {.width = info.image_width, .height = info.image_height};
  jpeg_destroy_decompress(&info);
  return true;
}

// A CMYK pixel (Adobe's files store the inks inverted) as RGB, inks
// multiplied out without a colour profile.
void cmyk_row_to_rgba(std::uint8_t* row, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, row += 4) {
    unsigned c = row[0], m = row[1], y = row[2], k = row[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Here each value is 255 minus its ink.
    row[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    row[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    row[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    row[3] = 255;
  }
}

enum class Decoded : std::uint8_t { Done, Damaged, Stopped };

bool stopped(int* abort) noexcept {
  return abort != nullptr && std::atomic_ref<int>(*abort).load(std::memory_order_relaxed) != 0;
}

// The picture as stored (`size`), decoded at `eighths` of that size into
// `into`'s pixels, which `into`'s size then gives. Ends part way, as
// stopped, once `*abort` is set.
Decoded jpeg_decode(crypto::ByteView bytes, Size size, unsigned eighths, int* abort, ImageDocument& into) {
  crypto::WipingBytes& out = into.pixels;
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  jpeg_prepare(info, errors);
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return Decoded::Damaged;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = static_cast<long>(ImageLimits::decoder_memory);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // libjpeg-turbo turns neither CMYK nor YCCK into RGB itself; it gives the
  // four inks, which are converted here.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  info.scale_num = eighths;
  info.scale_denom = 8;
  jpeg_start_decompress(&info);
  if (info.image_width != size.width || info.image_height != size.height || info.output_components != 4 ||
      info.output_width == 0 || info.output_height == 0 || info.output_width > size.width ||
      info.output_height > size.height) {
    jpeg_destroy_decompress(&info);
    return Decoded::Damaged;
  }
  const bool inverted = cmyk && info.saw_Adobe_marker;
  const Size decoded{.width = info.output_width, .height = info.output_height};
  into.width = decoded.width;
  into.height = decoded.height;
  out.assign(rgba_size(decoded), 0);
  while (info.output_scanline < info.output_height) {
    if (stopped(abort)) {
      jpeg_destroy_decompress(&info);
      return Decoded::Stopped;
    }
    JSAMPROW row = out.data() + static_cast<std::size_t>(info.output_scanline) * decoded.width * 4;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) {
      jpeg_destroy_decompress(&info);
      return Decoded::Damaged;
    }
    if (cmyk) cmyk_row_to_rgba(row, decoded.width, inverted);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return Decoded::Done;
}

// GIF, through giflib: the first picture only, placed on its logical screen.

struct GifInput {
  crypto::ByteView bytes;
  std::size_t position = 0;
};

int gif_read(GifFileType* file, GifByteType* into, int wanted) {
  auto* input = static_cast<GifInput*>(file->UserData);
  std::size_t count = std::min(static_cast<std::size_t>(std::max(wanted, 0)), input->bytes.size() - input->position);
  std::memcpy(into, input->bytes.data() + input->position, count);
  input->position += count;
  return static_cast<int>(count);
}

class GifFile {
 public:
  explicit GifFile(crypto::ByteView bytes) : input_{.bytes = bytes} {
    int error = 0;
    file_ = DGifOpen(&input_, gif_read, &error);
  }
  ~GifFile() {
    int error = 0;
    if (file_ != nullptr) DGifCloseFile(file_, &error);
  }
  GifFile(const GifFile&) = delete;
  GifFile& operator=(const GifFile&) = delete;
  [[nodiscard]] GifFileType* get() const noexcept { return file_; }

 private:
  GifInput input_;
  GifFileType* file_ = nullptr;
};

bool gif_header(crypto::ByteView bytes, Size& size) {
  GifFile gif(bytes);
  if (gif.get() == nullptr) return false;
  size = {.width = static_cast<std::uint32_t>(gif.get()->SWidth),
          .height = static_cast<std::uint32_t>(gif.get()->SHeight)};
  return true;
}

// Of the frame at (left, top), the part that lies on a canvas of `size`.
ImageArea on_canvas(long left, long top, long width, long height, Size size) {
  const long x0 = std::clamp(left, 0L, static_cast<long>(size.width));
  const long y0 = std::clamp(top, 0L, static_cast<long>(size.height));
  const long x1 = std::clamp(left + width, x0, static_cast<long>(size.width));
  const long y1 = std::clamp(top + height, y0, static_cast<long>(size.height));
  return {.left = static_cast<std::uint32_t>(x0),
          .top = static_cast<std::uint32_t>(y0),
          .width = static_cast<std::uint32_t>(x1 - x0),
          .height = static_cast<std::uint32_t>(y1 - y0)};
}

// Only the frame's part of the logical screen is kept: the rest is clear,
// and a small frame on a large screen costs what the frame costs.
bool gif_decode(crypto::ByteView bytes, Size size, ImageDocument& into) {
  GifFile gif(bytes);
  GifFileType* file = gif.get();
  if (file == nullptr) return false;
  int transparent = -1;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(file, &record) == GIF_ERROR) return false;
    if (record == TERMINATE_RECORD_TYPE) return false;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(file, &code, &block) == GIF_ERROR) return false;
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 && (block[1] & 1) != 0) {
        transparent = block[4];
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(file, &block) == GIF_ERROR) return false;
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(file) == GIF_ERROR) return false;
    const GifImageDesc& frame = file->Image;
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : file->SColorMap;
    if (colours == nullptr || frame.Width <= 0 || frame.Height <= 0 ||
        !within_decode_limits(
            {.width = static_cast<std::uint32_t>(frame.Width), .height = static_cast<std::uint32_t>(frame.Height)})) {
      return false;
    }
    const ImageArea area = on_canvas(frame.Left, frame.Top, frame.Width, frame.Height, size);
    crypto::WipingBytes& out = into.pixels;
    out.assign(std::size_t{area.width} * area.height * 4, 0);
    into.part = area;
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // Interlaced pictures arrive in four passes over the rows.
    constexpr int pass_start[4] = {0, 4, 2, 1};
    constexpr int pass_step[4] = {8, 8, 4, 2};
    int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      int start = frame.Interlace ? pass_start[pass] : 0;
      int step = frame.Interlace ? pass_step[pass] : 1;
      for (int y = start; y < frame.Height; y += step) {
        if (DGifGetLine(file, line.data(), frame.Width) == GIF_ERROR) return false;
        const long row = static_cast<long>(frame.Top) + y - area.top;
        if (row < 0 || row >= static_cast<long>(area.height)) continue;
        for (int x = 0; x < frame.Width; ++x) {
          const long column = static_cast<long>(frame.Left) + x - area.left;
          int index = line[static_cast<std::size_t>(x)];
          if (column < 0 || column >= static_cast<long>(area.width) || index == transparent) continue;
          std::uint8_t* pixel =
              out.data() + (static_cast<std::size_t>(row) * area.width + static_cast<std::size_t>(column)) * 4;
          if (index < colours->ColorCount) {
            const GifColorType& colour = colours->Colors[index];
            pixel[0] = colour.Red;
            pixel[1] = colour.Green;
            pixel[2] = colour.Blue;
          }
          pixel[3] = 255;
        }
      }
    }
    crypto::wipe(crypto::MutableByteView(line.data(), line.size()));
    return true;
  }
}

// WebP, through libwebp; of an animation, the first frame on its canvas.

bool webp_header(crypto::ByteView bytes, Size& size) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return false;
  if (features.width <= 0 || features.height <= 0) return false;
  size = {.width = static_cast<std::uint32_t>(features.width), .height = static_cast<std::uint32_t>(features.height)};
  return true;
}

// An animation's first frame, by itself: it starts on a clear canvas,
// unblended, so the rest of the canvas stays clear.
bool webp_first_frame(crypto::ByteView bytes, Size size, ImageDocument& into) {
  WebPData data{bytes.data(), bytes.size()};
  WebPDemuxer* demuxer = WebPDemux(&data);
  if (demuxer == nullptr) return false;
  WebPIterator frame{};
  bool ok = WebPDemuxGetI(demuxer, WEBP_FF_CANVAS_WIDTH) == size.width &&
            WebPDemuxGetI(demuxer, WEBP_FF_CANVAS_HEIGHT) == size.height && WebPDemuxGetFrame(demuxer, 1, &frame) != 0;
  if (ok) {
    const ImageArea area = on_canvas(frame.x_offset, frame.y_offset, frame.width, frame.height, size);
    ok = area.width == static_cast<std::uint32_t>(frame.width) &&
         area.height == static_cast<std::uint32_t>(frame.height);
    if (ok) {
      into.pixels.assign(std::size_t{area.width} * area.height * 4, 0);
      into.part = area;
      ok = WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, into.pixels.data(), into.pixels.size(),
                              static_cast<int>(area.width * 4)) != nullptr;
    }
    WebPDemuxReleaseIterator(&frame);
  }
  WebPDemuxDelete(demuxer);
  return ok;
}

bool webp_decode(crypto::ByteView bytes, Size size, ImageDocument& into) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return false;
  if (features.has_animation != 0) return webp_first_frame(bytes, size, into);
  crypto::WipingBytes& out = into.pixels;
  out.assign(rgba_size(size), 0);
  return WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.data(), out.size(), static_cast<int>(size.width * 4)) !=
         nullptr;
}

// EXIF orientation (1 to 8, 1 when absent), from the TIFF structure that
// JPEG's APP1, PNG's eXIf and WebP's EXIF chunk carry.

std::uint32_t read_uint(crypto::ByteView bytes, std::size_t at, std::size_t width, bool big_endian) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    std::uint32_t byte = bytes[at + (big_endian ? i : width - 1 - i)];
    value = (value << 8) | byte;
  }
  return value;
}

int tiff_orientation(crypto::ByteView tiff) {
  if (tiff.size() < 8) return 1;
  bool big_endian = false;
  if (starts_with(tiff, std::string_view("MM\0*", 4))) {
    big_endian = true;
  } else if (!starts_with(tiff, std::string_view("II*\0", 4))) {
    return 1;
  }
  std::uint32_t ifd = read_uint(tiff, 4, 4, big_endian);
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
  std::uint32_t count = read_uint(tiff, ifd, 2, big_endian);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t entry = ifd + 2 + static_cast<std::size_t>(i) * 12;
    if (entry + 12 > tiff.size()) return 1;
    if (read_uint(tiff, entry, 2, big_endian) != 0x0112) continue;
    // SHORT, one value, held in the first two bytes of the value field.
    if (read_uint(tiff, entry + 2, 2, big_endian) != 3 || read_uint(tiff, entry + 4, 4, big_endian) != 1) return 1;
    std::uint32_t value = read_uint(tiff, entry + 8, 2, big_endian);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

constexpr std::string_view exif_prefix{"Exif\0\0", 6};

int jpeg_orientation(crypto::ByteView bytes) {
  std::size_t at = 2;
  while (at + 4 <= bytes.size() && bytes[at] == 0xFF) {
    std::uint8_t marker = bytes[at + 1];
    if (marker == 0xDA || marker == 0xD9) break;  // the picture data or its end: no more metadata
    std::size_t length = read_uint(bytes, at + 2, 2, true);
    if (length < 2 || at + 2 + length > bytes.size()) break;
    crypto::ByteView body = bytes.subspan(at + 4, length - 2);
    if (marker == 0xE1 && starts_with(body, exif_prefix)) return tiff_orientation(body.subspan(exif_prefix.size()));
    at += 2 + length;
  }
  return 1;
}

// A JPEG's segments walked from its start to its end marker, passing over
// the picture data after each scan's header: a file that ends first was cut
// short. This costs a search for 0xFF bytes, so that a cut file is refused
// when opened; damage inside the picture data shows when it is decoded.
bool jpeg_reaches_its_end(crypto::ByteView bytes) {
  auto next_ff = [&](std::size_t from) {
    if (from >= bytes.size()) return bytes.size();
    const void* found = std::memchr(bytes.data() + from, 0xFF, bytes.size() - from);
    return found == nullptr ? bytes.size()
                            : static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes.data());
  };
  std::size_t at = 2;  // past the start marker
  for (;;) {
    // Stray bytes between segments are passed over, as libjpeg does, and
    // 0xFF may be repeated before a marker as fill.
    at = next_ff(at);
    while (at < bytes.size() && bytes[at] == 0xFF) ++at;
    if (at >= bytes.size()) return false;
    const std::uint8_t marker = bytes[at++];
    if (marker == 0xD9) return true;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // markers without a length
    if (bytes.size() - at < 2) return false;
    const std::size_t length = read_uint(bytes, at, 2, true);
    if (length < 2 || length > bytes.size() - at) return false;
    at += length;
    if (marker != 0xDA) continue;
    // In picture data, 0xFF is followed by a stuffed zero or a restart
    // marker; anything else begins the next segment.
    for (;;) {
      at = next_ff(at);
      if (bytes.size() - at < 2) return false;
      const std::uint8_t following = bytes[at + 1];
      if (following != 0x00 && (following < 0xD0 || following > 0xD7)) break;
      at += 2;
    }
  }
}

int png_orientation(crypto::ByteView bytes) {
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    std::size_t length = read_uint(bytes, at, 4, true);
    if (length > bytes.size() - at - 12) break;
    crypto::ByteView type = bytes.subspan(at + 4, 4);
    if (starts_with(type, "eXIf")) return tiff_orientation(bytes.subspan(at + 8, length));
    if (starts_with(type, "IEND")) break;
    at += 12 + length;
  }
  return 1;
}

int webp_orientation(crypto::ByteView bytes) {
  WebPData data{bytes.data(), bytes.size()};
  WebPDemuxer* demuxer = WebPDemux(&data);
  if (demuxer == nullptr) return 1;
  int orientation = 1;
  WebPChunkIterator chunk{};
  if (WebPDemuxGetChunk(demuxer, "EXIF", 1, &chunk) != 0) {
    crypto::ByteView tiff(chunk.chunk.bytes, chunk.chunk.size);
    // Some writers keep JPEG's "Exif" prefix in the chunk.
    if (starts_with(tiff, exif_prefix)) tiff = tiff.subspan(exif_prefix.size());
    orientation = tiff_orientation(tiff);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  WebPDemuxDelete(demuxer);
  return orientation;
}

// Orientations 5 to 8 exchange width and height.
bool swaps_sides(int orientation) { return orientation >= 5; }

// The stored pixels (`w` x `h`) turned upright: for each pixel of the
// result, the pixel of the stored picture that the orientation puts there.
crypto::WipingBytes turned_upright(const crypto::WipingBytes& pixels, std::uint32_t w, std::uint32_t h,
                                   int orientation) {
  const std::uint32_t out_w = swaps_sides(orientation) ? h : w;
  const std::uint32_t out_h = swaps_sides(orientation) ? w : h;
  crypto::WipingBytes upright(pixels.size());
  for (std::uint32_t y = 0; y < out_h; ++y) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      std::uint32_t sx = x;
      std::uint32_t sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4: sy = h - 1 - y; break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
        default: break;
      }
      std::memcpy(upright.data() + (static_cast<std::size_t>(y) * out_w + x) * 4,
                  pixels.data() + (static_cast<std::size_t>(sy) * w + sx) * 4, 4);
    }
  }
  return upright;
}

// Where a part (left, top, width x height) of a `w` x `h` picture lies once
// the picture is upright.
ImageArea part_upright(ImageArea part, std::uint32_t w, std::uint32_t h, int orientation) {
  const std::uint32_t from_right = w - (part.left + part.width);
  const std::uint32_t from_bottom = h - (part.top + part.height);
  switch (orientation) {
    case 2: return {.left = from_right, .top = part.top, .width = part.width, .height = part.height};
    case 3: return {.left = from_right, .top = from_bottom, .width = part.width, .height = part.height};
    case 4: return {.left = part.left, .top = from_bottom, .width = part.width, .height = part.height};
    case 5: return {.left = part.top, .top = part.left, .width = part.height, .height = part.width};
    case 6: return {.left = from_bottom, .top = part.left, .width = part.height, .height = part.width};
    case 7: return {.left = from_bottom, .top = from_right, .width = part.height, .height = part.width};
    case 8: return {.left = part.top, .top = from_right, .width = part.height, .height = part.width};
    default: return part;
  }
}

void make_upright(ImageDocument& image, int orientation) {
  if (orientation <= 1 || orientation > 8) return;
  const ImageArea part = shown_part(image);
  image.pixels = turned_upright(image.pixels, part.width, part.height, orientation);
  if (image.part) image.part = part_upright(part, image.width, image.height, orientation);
  if (swaps_sides(orientation)) std::swap(image.width, image.height);
}

int no_orientation(crypto::ByteView) { return 1; }

struct Decoder {
  bool (*header)(crypto::ByteView, Size&);
  bool (*decode)(crypto::ByteView, Size, ImageDocument&);
  int (*orientation)(crypto::ByteView);
};

Decoder decoder_for(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return {.header = png_header, .decode = png_decode, .orientation = png_orientation};
    case ImageFormat::Jpeg:
      return {.header = jpeg_header, .decode = nullptr, .orientation = jpeg_orientation};  // decoded when drawn
    case ImageFormat::Gif: return {.header = gif_header, .decode = gif_decode, .orientation = no_orientation};
    case ImageFormat::WebP: return {.header = webp_header, .decode = webp_decode, .orientation = webp_orientation};
  }
  return {.header = png_header, .decode = png_decode, .orientation = no_orientation};
}

// The eighths of the stored size at which the upright picture is at least
// w x h; libjpeg rounds each side of a scaled picture up.
unsigned eighths_for(Size stored, int orientation, std::uint32_t width, std::uint32_t height) {
  for (unsigned eighths = 1; eighths < 8; ++eighths) {
    auto side = [&](std::uint32_t full) { return static_cast<std::uint32_t>((std::uint64_t{full} * eighths + 7) / 8); };
    Size scaled{.width = side(stored.width), .height = side(stored.height)};
    if (swaps_sides(orientation)) std::swap(scaled.width, scaled.height);
    if (scaled.width >= width && scaled.height >= height) return eighths;
  }
  return 8;
}

}  // namespace

struct JpegScales {
  crypto::WipingBytes bytes;
  std::uint32_t stored_width = 0;  // as stored, before it is turned upright
  std::uint32_t stored_height = 0;
  int orientation = 1;

  [[nodiscard]] Size stored() const noexcept { return {.width = stored_width, .height = stored_height}; }

  // Each scale's upright pixels, by eighths. Together they are held to what
  // the whole picture decoded once costs: the scale used longest ago goes
  // first.
  struct Kept {
    std::shared_ptr<const ImageDocument> picture;
    std::uint64_t used = 0;
  };
  mutable std::mutex lock;
  mutable std::map<unsigned, Kept> kept;
  mutable std::uint64_t uses = 0;

  std::shared_ptr<const ImageDocument> find(unsigned eighths) const {
    std::lock_guard hold(lock);
    auto found = kept.find(eighths);
    if (found == kept.end()) return nullptr;
    found->second.used = ++uses;
    return found->second.picture;
  }

  void keep(unsigned eighths, std::shared_ptr<const ImageDocument> picture) const {
    std::lock_guard hold(lock);
    const std::size_t most = rgba_size(stored());
    std::size_t total = picture->pixels.size();
    for (const auto& [scale, entry] : kept) total += scale == eighths ? 0 : entry.picture->pixels.size();
    while (total > most && !kept.empty()) {
      auto oldest = std::ranges::min_element(kept, {}, [](const auto& entry) { return entry.second.used; });
      if (oldest->first != eighths) total -= oldest->second.picture->pixels.size();
      kept.erase(oldest);
    }
    kept[eighths] = {.picture = std::move(picture), .used = ++uses};
  }
};

std::expected<ImageFormat, ViewerError> decode_image(crypto::ByteView bytes) {
  if (bytes.empty()) return std::unexpected(ViewerError::message("not an image"));
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::WebP;
  return std::unexpected(ViewerError::message("only PNG, JPEG, GIF and WebP images can be shown"));
}

std::expected<ImageDocument, ViewerError> open_image_document(crypto::ByteView bytes) {
  auto format = decode_image(bytes);
  if (!format) return std::unexpected(std::move(format.error()));
  Decoder decoder = decoder_for(*format);
  Size size;
  if (!decoder.header(bytes, size)) return std::unexpected(damaged_image());
  // The limits apply to the picture as it is seen, upright.
  const int orientation = decoder.orientation(bytes);
  Size upright = swaps_sides(orientation) ? Size{.width = size.height, .height = size.width} : size;
  if (auto refusal = size_refusal(upright)) return std::unexpected(std::move(*refusal));
  if (!within_decode_limits(size)) return std::unexpected(damaged_image());
  ImageDocument image;
  image.width = size.width;
  image.height = size.height;
  if (*format == ImageFormat::Jpeg) {
    if (!jpeg_reaches_its_end(bytes)) return std::unexpected(damaged_image());
    auto jpeg = std::make_shared<JpegScales>();
    jpeg->bytes = crypto::WipingBytes(bytes.begin(), bytes.end());
    jpeg->stored_width = size.width;
    jpeg->stored_height = size.height;
    jpeg->orientation = orientation;
    image.width = upright.width;
    image.height = upright.height;
    image.jpeg = std::move(jpeg);
    return image;
  }
  if (!decoder.decode(bytes, size, image)) return std::unexpected(damaged_image());
  make_upright(image, orientation);
  return image;
}

std::optional<unsigned> jpeg_draw_eighths(const ImageDocument& image, std::uint32_t width, std::uint32_t height) {
  if (!image.jpeg) return std::nullopt;
  return eighths_for(image.jpeg->stored(), image.jpeg->orientation, width, height);
}

ImageArea shown_part(const ImageDocument& image) noexcept {
  return image.part.value_or(ImageArea{.left = 0, .top = 0, .width = image.width, .height = image.height});
}

namespace {

// What a page of w x h is scaled from: the picture itself, or a JPEG's
// pixels at the scale that page needs, decoded now unless kept.
std::expected<std::shared_ptr<const ImageDocument>, Decoded> picture_for(const ImageDocument& image,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         int* abort) {
  if (!image.jpeg) return std::shared_ptr<const ImageDocument>(std::shared_ptr<void>(), &image);
  const JpegScales& jpeg = *image.jpeg;
  const unsigned eighths = eighths_for(jpeg.stored(), jpeg.orientation, width, height);
  if (auto kept = jpeg.find(eighths)) return kept;
  auto decoded = std::make_shared<ImageDocument>();
  const Decoded outcome = jpeg_decode(jpeg.bytes, jpeg.stored(), eighths, abort, *decoded);
  if (outcome != Decoded::Done) return std::unexpected(outcome);
  make_upright(*decoded, jpeg.orientation);
  jpeg.keep(eighths, decoded);
  return decoded;
}

// The picture at w x h flattened onto white.
std::expected<PageImage, Decoded> scaled_page(const ImageDocument& document, std::uint32_t width, std::uint32_t height,
                                              int* abort) {
  auto source = picture_for(document, width, height, abort);
  if (!source) return std::unexpected(source.error());
  const ImageDocument& image = **source;
  PageImage page{.width = width, .height = height, .pixels = {}};
  if (width == image.width && height == image.height && !image.part) {
    page.pixels = image.pixels;
  } else {
    const ImageArea part = shown_part(image);
    page.pixels = resample_placed_rgba({.pixels = image.pixels,
                                        .width = part.width,
                                        .height = part.height,
                                        .left = part.left,
                                        .top = part.top,
                                        .canvas_width = image.width,
                                        .canvas_height = image.height},
                                       width, height, abort);
    if (stopped(abort)) return std::unexpected(Decoded::Stopped);
  }
  for (std::size_t i = 0; i + 3 < page.pixels.size(); i += 4) {
    unsigned alpha = page.pixels[i + 3];
    // An opaque pixel, every pixel of a photograph, is its own colour on white.
    if (alpha == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      unsigned value = page.pixels[i + c];
      page.pixels[i + c] = static_cast<std::uint8_t>(((255 - alpha) * 255 + value * alpha) / 255);
    }
    page.pixels[i + 3] = 255;
  }
  return page;
}

}  // namespace

std::expected<PageImage, ViewerError> draw_image_page(const ImageDocument& image, std::uint32_t width,
                                                      std::uint32_t height, DrawStop* stop,
                                                      std::chrono::milliseconds budget) {
  int abort = 0;
  DrawWatch watch(abort, stop);
  watch.start_budget(budget);
  auto page = scaled_page(image, width, height, &abort);
  if (page) return std::move(*page);
  if (page.error() == Decoded::Damaged) return std::unexpected(damaged_image());
  return std::unexpected(ViewerError::cannot_draw());
}

}  // namespace tuq::viewer
