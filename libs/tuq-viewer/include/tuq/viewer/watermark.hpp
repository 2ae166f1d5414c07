#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tuq/viewer/page_image.hpp"

namespace tuq::viewer {

// The tile's geometry for a page of this width.
struct WatermarkStep {
  int font_size;
  long margin;
  long advance;
  long line_height;
};
WatermarkStep watermark_step(std::uint32_t page_width) noexcept;
// Width and height of the tile the lines are drawn into.
std::pair<std::size_t, std::size_t> watermark_tile_size(const std::vector<std::string>& lines,
                                                        std::uint32_t page_width);

// Lays the lines, drawn once into a small tile, over the whole page at 30
// degrees, darkening light pixels and lightening dark ones by at most a fifth.
// Alpha is left as it is.
void apply_watermark(PageImage& page, const std::vector<std::string>& lines);

// The watermark of one view. The lines are the same on every page, so what
// each pixel of a page of a given width receives (the tile, turned and
// sampled) is worked out once for that width and only composited onto each
// page. Holds the layer of the last width asked for; safe to share between
// threads.
class Watermark {
 public:
  explicit Watermark(std::vector<std::string> lines);
  Watermark(const Watermark&) = delete;
  Watermark& operator=(const Watermark&) = delete;
  ~Watermark();

  [[nodiscard]] const std::vector<std::string>& lines() const noexcept { return lines_; }
  // The same pixels as `apply_watermark` with the same lines.
  void apply(PageImage& page) const;
  // The same on rows [first, end) of the page alone, so that a page can be
  // marked band by band while each band is still in the cache.
  void apply_rows(PageImage& page, std::uint32_t first, std::uint32_t end) const;
  // Whether pages of this size would be marked from a layer already worked
  // out, and the layer worked out for them ahead of the first such page, so
  // that a page can be drawn while its layer is made beside it.
  [[nodiscard]] bool ready_for(std::uint32_t width, std::uint32_t height) const;
  void prepare(std::uint32_t width, std::uint32_t height) const;
  // Whether a layer for pages this large is kept at all.
  [[nodiscard]] static bool keeps_layer_for(std::uint32_t width, std::uint32_t height) noexcept;

  struct Layer;

  // The first page of a width marked band by band as it is drawn, the
  // layer's rows made for each band as it comes (one thread at a time), so
  // that the page waits for no more of its layer than its last band's; the
  // layer, made with the page, is kept for the pages after.
  class Making {
   public:
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;
    Making(Making&&) noexcept = default;
    Making& operator=(Making&&) noexcept = default;
    ~Making();

    // Whether no layer of the width was kept before, not even one with no
    // rows, as a first page whose helper never started leaves.
    [[nodiscard]] bool starts_afresh() const noexcept;
    // Rows [first, end) of the page, the rows after those marked before.
    // Out of memory, throws, and the rows are left as they were. Each of
    // these draws the lines' tile first if no thread has yet.
    void apply_rows(PageImage& page, std::uint32_t first, std::uint32_t end);
    // The layer's rows up to `end` made ahead of the page's drawing, none of
    // them marked, with room made at once for `page_rows`; by the same one
    // thread at a time as `apply_rows`. Out of memory, throws, and the rows
    // made before stand.
    void lay_rows(std::uint32_t end, std::uint32_t page_rows);
    // The same on rows the layer is not made for, which may run on another
    // thread while `apply_rows` does: sampled and laid at once.
    void apply_rows_unkept(PageImage& page, std::uint32_t first, std::uint32_t end) const;
    // The layer kept for the pages after, unless the view's layer of that
    // width already has as many rows. Marks nothing more after.
    void keep();

   private:
    friend class Watermark;
    Making(const Watermark& owner, std::shared_ptr<Layer> layer, bool afresh);
    void make_tile() const;
    const Watermark* owner_;
    std::shared_ptr<Layer> layer_;
    bool afresh_;
  };
  // What marks the first page of `width` as it is drawn; the page must be
  // one whose layer is kept (`keeps_layer_for`).
  [[nodiscard]] Making start_making(std::uint32_t width) const;

 private:
  std::shared_ptr<const Layer> layer_for(std::uint32_t width, std::uint32_t height) const;
  enum class NewTile { Now, Later };
  std::shared_ptr<Layer> grown_from_kept(std::uint32_t width, NewTile tile) const;

  std::vector<std::string> lines_;
  mutable std::mutex lock_;
  mutable std::shared_ptr<const Layer> layer_;
};

}  // namespace tuq::viewer
