/*
 * Renders SVG bytes through gdk-pixbuf's loader and copies the result into an RgbaImage with
 * tightly packed rows, four bytes a pixel. Every failure comes back as a message: GLib's own where
 * there is one, else a fixed text.
 */
#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tuq/client/glib_handles.hpp"
#include "tuq/shell/gtk/shell.hpp"

namespace tuq::shell::gtk {

std::expected<RgbaImage, std::string> render_svg_icon(std::span<const std::uint8_t> svg, std::uint32_t width,
                                                      std::uint32_t height) {
  GError* raw_error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &raw_error);
  const client::GErrorPtr load_error(raw_error);
  if (loader == nullptr) return std::unexpected(std::string(load_error->message));
  // Set before the first write, because the loader settles its output size while it parses the
  // data.
  gdk_pixbuf_loader_set_size(loader, static_cast<int>(width), static_cast<int>(height));
  raw_error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, svg.data(), svg.size(), &raw_error) &&
                       gdk_pixbuf_loader_close(loader, &raw_error);
  const client::GErrorPtr decode_error(raw_error);
  if (!written) {
    std::string message = decode_error ? decode_error->message : "the icon could not be decoded";
    g_object_unref(loader);
    return std::unexpected(message);
  }
  // The pixbuf belongs to the loader, so its pixels are copied out before the loader is let go.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  RgbaImage image;
  if (pixbuf == nullptr || !gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    g_object_unref(loader);
    return std::unexpected(std::string("the icon has no RGBA form"));
  }
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // Pixbuf rows may be padded, so they are copied one by one: at width 10, each gives 40 bytes
  // even if the next starts 48 bytes on.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guint8* row = pixels + y * stride;
    image.pixels.insert(image.pixels.end(), row, row + std::size_t{image.width} * 4);
  }
  g_object_unref(loader);
  return image;
}

}  // namespace tuq::shell::gtk
