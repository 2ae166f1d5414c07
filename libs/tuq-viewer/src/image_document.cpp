#include "tuq/viewer/image_document.hpp"

#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

// libjpeg's header needs FILE and size_t declared first.
#include <jpeglib.h>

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

// The decoder's full-picture limits; the area limit is checked separately first.
bool within_decode_limits(Size size) {
  return size.width > 0 && size.height > 0 && size.width <= ImageLimits::widest &&
         size.height <= ImageLimits::tallest &&
         static_cast<std::uint64_t>(size.width) * size.height * 4 <= ImageLimits::decoder_memory;
}

std::size_t rgba_size(Size size) { return static_cast<std::size_t>(size.width) * size.height * 4; }

// PNG, through libpng's simplified interface (which converts to 8-bit sRGB RGBA).

bool png_header(crypto::ByteView bytes, Size& size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return false;
  size = {image.width, image.height};
  png_image_free(&image);
  return true;
}

bool png_decode(crypto::ByteView bytes, Size size, crypto::WipingBytes& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return false;
  if (image.width != size.width || image.height != size.height) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  out.assign(rgba_size(size), 0);
  // finish_read frees the image's own state, whether it succeeds or not.
  return png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) != 0;
}

// JPEG, through libjpeg-turbo. Its errors leave by longjmp, which lands in
// the function that set it and passes no C++ object with a destructor.

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}
void jpeg_no_output(j_common_ptr) {}

void jpeg_prepare(jpeg_decompress_struct& info, JpegErrors& errors) {
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_quiet;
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
  size = {info.image_width, info.image_height};
  jpeg_destroy_decompress(&info);
  return true;
}

bool jpeg_decode(crypto::ByteView bytes, Size size, crypto::WipingBytes& out) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  jpeg_prepare(info, errors);
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = static_cast<long>(ImageLimits::decoder_memory);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  if (info.output_width != size.width || info.output_height != size.height || info.output_components != 4) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  out.assign(rgba_size(size), 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.data() + static_cast<std::size_t>(info.output_scanline) * size.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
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
  explicit GifFile(crypto::ByteView bytes) : input_{bytes} {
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
  size = {static_cast<std::uint32_t>(gif.get()->SWidth), static_cast<std::uint32_t>(gif.get()->SHeight)};
  return true;
}

bool gif_decode(crypto::ByteView bytes, Size size, crypto::WipingBytes& out) {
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
        !within_decode_limits({static_cast<std::uint32_t>(frame.Width), static_cast<std::uint32_t>(frame.Height)})) {
      return false;
    }
    out.assign(rgba_size(size), 0);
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
        long row = static_cast<long>(frame.Top) + y;
        if (row < 0 || row >= static_cast<long>(size.height)) continue;
        for (int x = 0; x < frame.Width; ++x) {
          long column = static_cast<long>(frame.Left) + x;
          int index = line[static_cast<std::size_t>(x)];
          if (column < 0 || column >= static_cast<long>(size.width) || index == transparent) continue;
          std::uint8_t* pixel = out.data() + (static_cast<std::size_t>(row) * size.width + static_cast<std::size_t>(column)) * 4;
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

// WebP, through libwebp (still pictures).

bool webp_header(crypto::ByteView bytes, Size& size) {
  int width = 0;
  int height = 0;
  if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) == 0) return false;
  size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  return true;
}

bool webp_decode(crypto::ByteView bytes, Size size, crypto::WipingBytes& out) {
  out.assign(rgba_size(size), 0);
  return WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.data(), out.size(),
                            static_cast<int>(size.width * 4)) != nullptr;
}

struct Decoder {
  bool (*header)(crypto::ByteView, Size&);
  bool (*decode)(crypto::ByteView, Size, crypto::WipingBytes&);
};

Decoder decoder_for(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return {png_header, png_decode};
    case ImageFormat::Jpeg: return {jpeg_header, jpeg_decode};
    case ImageFormat::Gif: return {gif_header, gif_decode};
    case ImageFormat::WebP: return {webp_header, webp_decode};
  }
  return {png_header, png_decode};
}

}  // namespace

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
  if (static_cast<std::uint64_t>(size.width) * size.height > ImageLimits::most_pixels) {
    return std::unexpected(ViewerError::too_large("image size"));
  }
  if (!within_decode_limits(size)) return std::unexpected(damaged_image());
  ImageDocument image{size.width, size.height, {}};
  if (!decoder.decode(bytes, size, image.pixels)) return std::unexpected(damaged_image());
  return image;
}

PageImage scale_image_page(const ImageDocument& image, std::uint32_t width, std::uint32_t height) {
  PageImage page{width, height, {}};
  if (width == image.width && height == image.height) {
    page.pixels = image.pixels;
  } else {
    page.pixels = resample_rgba(image.pixels, image.width, image.height, width, height);
  }
  for (std::size_t i = 0; i + 3 < page.pixels.size(); i += 4) {
    unsigned alpha = page.pixels[i + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      unsigned value = page.pixels[i + c];
      page.pixels[i + c] = static_cast<std::uint8_t>(((255 - alpha) * 255 + value * alpha) / 255);
    }
    page.pixels[i + 3] = 255;
  }
  return page;
}

}  // namespace tuq::viewer
