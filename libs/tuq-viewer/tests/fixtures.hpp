#pragma once

// Small documents made by the tests themselves.

#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "tuq/crypto/wiping_bytes.hpp"

namespace tuq::viewer::testing {

inline crypto::WipingBytes wiping(const std::string& text) { return {text.begin(), text.end()}; }
inline crypto::WipingBytes wiping(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

struct PdfPage {
  std::string media_box = "0 0 612 792";
  std::string content;
  std::string resources = "<<>>";
};

// A PDF with a correct cross-reference table; `break_xref` points every entry
// at the wrong place, which the parser must repair.
inline std::string make_pdf(const std::vector<PdfPage>& pages, bool break_xref = false,
                            const std::vector<std::string>& extra_objects = {}) {
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + pages[i].media_box + "] /Resources " +
                      pages[i].resources + " /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(pages[i].content.size()) + " >>\nstream\n" + pages[i].content +
                      "\nendstream");
  }
  // Numbered after the pages' objects: 3 + 2 x pages onwards.
  objects.insert(objects.end(), extra_objects.begin(), extra_objects.end());
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", break_xref ? offset + 7 : offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(break_xref ? xref + 3 : xref) + "\n%%EOF\n";
  return pdf;
}

// Letter pages that each draw a form ten times, which draws the form below
// it ten times, `levels` deep: 10^(levels + 1) runs of the last form's `leaf`
// from a few hundred bytes. The default leaf fills the page, so the drawing
// takes the time; a leaf that only builds a path and drops it keeps the
// parser busy instead. Plain Letter pages follow.
struct NestedForms {
  int levels = 6;
  std::size_t nested_pages = 1;
  std::size_t plain_pages = 0;
  std::string leaf = "0 0 1 rg 0 0 612 792 re f";
};

inline std::string nested_forms_pdf(const NestedForms& shape) {
  std::vector<std::string> forms;
  // After the catalog, the page tree and each page with its content.
  const int first = 3 + 2 * static_cast<int>(shape.nested_pages + shape.plain_pages);
  std::string ten_draws;
  for (int i = 0; i < 10; ++i) ten_draws += "/F Do ";
  for (int level = 0; level < shape.levels; ++level) {
    std::string content = level == 0 ? shape.leaf : ten_draws;
    std::string resources =
        level == 0 ? "<<>>" : "<< /XObject << /F " + std::to_string(first + level - 1) + " 0 R >> >>";
    forms.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + resources + " /Length " +
                    std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  PdfPage page{"0 0 612 792", ten_draws,
               "<< /XObject << /F " + std::to_string(first + shape.levels - 1) + " 0 R >> >>"};
  std::vector<PdfPage> pages(shape.nested_pages, page);
  pages.resize(shape.nested_pages + shape.plain_pages);
  return make_pdf(pages, false, forms);
}

inline std::string nested_forms_pdf(int levels, std::size_t plain_pages = 0) {
  return nested_forms_pdf(NestedForms{.levels = levels, .plain_pages = plain_pages});
}

// A leaf that keeps the parser busy and draws nothing.
inline const std::string parser_only_leaf = "0 0 m 1 1 l n";

// A picture of w x h pixels: colour (x * 40, y * 40, 200), alpha 255 except
// pixel (0, 0), which is fully transparent.
inline std::vector<std::uint8_t> test_pixels(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 40);
      p[1] = static_cast<std::uint8_t>(y * 40);
      p[2] = 200;
      p[3] = (x == 0 && y == 0) ? 0 : 255;
    }
  }
  return pixels;
}

inline std::vector<std::uint8_t> make_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> pixels = test_pixels(w, h);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

inline void put32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A PNG whose header claims any size, with a token of image data after it.
inline std::vector<std::uint8_t> png_claiming(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto chunk = [&](const char* type, std::vector<std::uint8_t> data) {
    put32_be(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put32_be(out, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
  };
  std::vector<std::uint8_t> header;
  put32_be(header, w);
  put32_be(header, h);
  header.insert(header.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", header);
  chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return out;
}

// Baseline JPEG of `rgb` (w x h, 3 bytes a pixel) at the given quality.
inline std::vector<std::uint8_t> encode_jpeg(std::uint32_t w, std::uint32_t h, int quality,
                                             const std::vector<std::uint8_t>& rgb) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < h) {
    JSAMPROW row = const_cast<std::uint8_t*>(rgb.data()) + static_cast<std::size_t>(info.next_scanline) * w * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

inline std::vector<std::uint8_t> make_jpeg(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x)
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x * 40), static_cast<std::uint8_t>(y * 40), 200});
  }
  return encode_jpeg(w, h, 95, rgb);
}

inline int gif_write(GifFileType* file, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(file->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// A GIF of w x h with a four-colour palette (index 3 transparent), each
// pixel's index (x + y) % 4, and a second frame that must not be shown.
inline std::vector<std::uint8_t> make_gif(int w, int h) {
  std::vector<std::uint8_t> out;
  int error = 0;
  GifFileType* file = EGifOpen(&out, gif_write, &error);
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifPutScreenDesc(file, w, h, 2, 0, map);
  GraphicsControlBlock control{};
  control.TransparentColor = 3;
  GifByteType extension[4];
  EGifGCBToExtension(&control, extension);
  for (int frame = 0; frame < 2; ++frame) {
    EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, extension);
    EGifPutImageDesc(file, 0, 0, w, h, false, nullptr);
    std::vector<GifPixelType> line(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x)
        line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>(frame == 0 ? (x + y) % 4 : 0);
      EGifPutLine(file, line.data(), w);
    }
  }
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

inline std::vector<std::uint8_t> make_webp(int w, int h) {
  std::vector<std::uint8_t> pixels = test_pixels(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  std::uint8_t* encoded = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), w, h, w * 4, &encoded);
  std::vector<std::uint8_t> out(encoded, encoded + size);
  WebPFree(encoded);
  return out;
}

}  // namespace tuq::viewer::testing
