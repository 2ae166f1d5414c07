#pragma once

// The open view-only documents of the process, each under the id that names
// its window ("view-" and the id in decimal).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tuq/viewer/error.hpp"
#include "tuq/viewer/view_document.hpp"
#include "tuq/json/error.hpp"

namespace tuq::viewer {

using PageSizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// One open view, never changed once made but for the draws it runs. Pages
// render side by side (a PDF parses each on an interpreter of its own, a few
// at a time); a newer request for a page stops the older draw of that page,
// and closing the view stops every draw.
class ViewSession {
 public:
  [[nodiscard]] const PageSizes& pages() const noexcept { return pages_; }
  [[nodiscard]] const std::vector<std::string>& watermark_lines() const noexcept { return watermark_.lines(); }
  [[nodiscard]] const std::string& artifact_id() const noexcept { return artifact_id_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const std::string& file_name() const noexcept { return file_name_; }
  [[nodiscard]] const std::string& sender() const noexcept { return sender_; }

  // Renders one page with the session's watermark.
  std::expected<PageImage, ViewerError> render_page(std::uint64_t page, std::uint32_t width) const;
  // Takes back a page once it has been shown, so that the next page is drawn
  // into its buffer: a page is tens of megabytes, and fresh memory of that
  // size costs more to get from the system than the page does to draw. The
  // view holds the pixels as it holds its document, and wipes them when it
  // closes.
  void give_back(PageImage page) const;
  // Stops the running draws; later requests are answered "this view has been closed".
  void close() const;

 private:
  friend std::expected<std::unique_ptr<ViewSession>, ViewerError> new_view_session(ViewDocument,
                                                                                   std::vector<std::string>,
                                                                                   std::string, std::filesystem::path,
                                                                                   std::string, std::string);
  ViewSession(PageSizes pages, ViewDocument document, std::vector<std::string> lines, std::string artifact_id,
              std::filesystem::path path, std::string file_name, std::string sender);

  PageSizes pages_;
  mutable std::mutex draws_lock_;
  mutable bool closed_ = false;
  // The newest draw of each page that has one running.
  mutable std::map<std::uint64_t, std::shared_ptr<DrawStop>> draws_;
  // Buffers of pages handed back, as many as pages are usually drawn side by side.
  static constexpr std::size_t most_spare_pages = 2;
  mutable std::vector<crypto::WipingBytes> spare_pages_;
  ViewDocument document_;
  Watermark watermark_;
  std::string artifact_id_;
  std::filesystem::path path_;
  std::string file_name_;
  std::string sender_;
};

// Every page's size in order; the first page that fails stops the walk.
std::expected<PageSizes, ViewerError> collect_page_sizes(const ViewDocument& document);
std::expected<std::unique_ptr<ViewSession>, ViewerError> new_view_session(ViewDocument document,
                                                                          std::vector<std::string> lines,
                                                                          std::string artifact_id,
                                                                          std::filesystem::path path,
                                                                          std::string file_name, std::string sender);

// {"file_name":..,"sender":..,"pages":[[w,h],..]}, compact.
json::Result<std::string> write_view_info(const ViewSession& session);

class Views {
 public:
  // Ids start at 1 and are never used twice in a run.
  std::uint64_t insert(std::unique_ptr<ViewSession> session);
  // The session, for a window whose label is exactly "view-" and the id.
  std::expected<std::shared_ptr<const ViewSession>, ViewerError> get_for_window(std::uint64_t id,
                                                                                std::string_view label) const;
  void remove(std::uint64_t id);
  void clear();

 private:
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex sessions_lock_;
  std::map<std::uint64_t, std::shared_ptr<const ViewSession>> sessions_;
};

}  // namespace tuq::viewer
