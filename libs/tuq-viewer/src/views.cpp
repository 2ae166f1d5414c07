/*
 * Keeps the open views and draws their pages. Views gives each session an id and hands it out as a
 * shared pointer, so a session removed while a page is being drawn lives until the caller lets go
 * of it. A session draws without holding its lock, which covers only the closed flag, the newest
 * draw of each page and the spare pixel buffers. Closing sets the flag and stops the running
 * draws, and a draw that ends later returns an error instead of a picture. Where both locks are
 * needed, sessions_lock_ is taken before draws_lock_.
 */
#include "tuq/viewer/views.hpp"

#include <cstdlib>
#include <limits>

#include "tuq/json/writer.hpp"

namespace tuq::viewer {

ViewSession::ViewSession(PageSizes pages, ViewDocument document, std::vector<std::string> lines,
                         std::string artifact_id, std::filesystem::path path, std::string file_name, std::string sender)
    : pages_(std::move(pages)),
      document_(std::move(document)),
      watermark_(std::move(lines)),
      artifact_id_(std::move(artifact_id)),
      path_(std::move(path)),
      file_name_(std::move(file_name)),
      sender_(std::move(sender)) {}

std::expected<PageImage, ViewerError> ViewSession::render_page(std::uint64_t page, std::uint32_t width) const {
  auto stop = std::make_shared<DrawStop>();
  crypto::WipingBytes storage;
  {
    std::lock_guard lock(draws_lock_);
    if (closed_) return std::unexpected(ViewerError::session("this view has been closed"));
    auto& newest = draws_[page];
    // The page asks again when its size changes; the older picture is not wanted.
    if (newest) newest->stop();
    newest = stop;
    if (!spare_pages_.empty()) {
      storage = std::move(spare_pages_.back());
      spare_pages_.pop_back();
    }
  }
  // Drawn without the lock, so close and other draws need not wait. stop is shared, so it stays
  // valid even when a newer draw replaces it in the map.
  auto image = render_document_page(document_, page, width, watermark_, stop.get(), std::move(storage));
  std::lock_guard lock(draws_lock_);
  // Only this draw's own entry goes: a newer draw of the page may have put its stop there, and
  // erasing that would leave close unable to reach it.
  if (auto found = draws_.find(page); found != draws_.end() && found->second == stop) draws_.erase(found);
  if (closed_) return std::unexpected(ViewerError::session("this view has been closed"));
  return image;
}

void ViewSession::give_back(PageImage page) const {
  std::lock_guard lock(draws_lock_);
  // At most most_spare_pages buffers are kept, and none after closing, as close has already
  // emptied the list and no later draw will take one.
  if (closed_ || spare_pages_.size() >= most_spare_pages) return;
  spare_pages_.push_back(std::move(page.pixels));
}

void ViewSession::close() const {
  // Declared before the lock and so destroyed after it: the buffers are freed once draws_lock_ is
  // released.
  std::vector<crypto::WipingBytes> spares;
  std::lock_guard lock(draws_lock_);
  closed_ = true;
  for (auto& [page, stop] : draws_) stop->stop();
  spares.swap(spare_pages_);
}

std::expected<PageSizes, ViewerError> collect_page_sizes(const ViewDocument& document) {
  if (const auto* pdf = std::get_if<PdfDocument>(&document)) return pdf_page_sizes(*pdf);
  PageSizes pages;
  std::uint32_t count = document_page_count(document);
  pages.reserve(count);
  for (std::uint32_t page = 0; page < count; ++page) {
    auto size = document_page_size(document, page);
    if (!size) return std::unexpected(std::move(size.error()));
    pages.push_back(*size);
  }
  return pages;
}

std::expected<std::unique_ptr<ViewSession>, ViewerError> new_view_session(ViewDocument document,
                                                                          std::vector<std::string> lines,
                                                                          std::string artifact_id,
                                                                          std::filesystem::path path,
                                                                          std::string file_name, std::string sender) {
  // The sizes have to be read before the document is moved into the session below.
  auto pages = collect_page_sizes(document);
  if (!pages) return std::unexpected(ViewerError::session(fmt_viewer_error(pages.error())));
  return std::unique_ptr<ViewSession>(new ViewSession(std::move(*pages), std::move(document), std::move(lines),
                                                      std::move(artifact_id), std::move(path), std::move(file_name),
                                                      std::move(sender)));
}

// A 612 by 792 page is written as [612,792] in "pages", in page order; the writer's failure is
// looked at once, after the whole object.
json::Result<std::string> write_view_info(const ViewSession& session) {
  json::Writer writer;
  writer.begin_object().key("file_name").string(session.file_name()).key("sender").string(session.sender());
  writer.key("pages").begin_array();
  for (const auto& [width, height] : session.pages()) {
    writer.begin_array().unsigned_integer(width).unsigned_integer(height).end_array();
  }
  writer.end_array().end_object();
  if (writer.failure()) return std::unexpected(json::custom_error(*writer.failure()));
  return writer.take();
}

std::uint64_t Views::insert(std::unique_ptr<ViewSession> session) {
  std::uint64_t previous = next_id_.fetch_add(1, std::memory_order_seq_cst);
  // 2^64 - 1 views in one run cannot happen; a counter that wraps would reuse ids.
  if (previous == std::numeric_limits<std::uint64_t>::max()) std::abort();
  std::uint64_t id = previous + 1;
  std::shared_ptr<const ViewSession> shared(std::move(session));
  std::shared_ptr<const ViewSession> replaced;
  {
    std::lock_guard lock(sessions_lock_);
    replaced = std::exchange(sessions_[id], std::move(shared));
  }
  return id;
}

std::expected<std::shared_ptr<const ViewSession>, ViewerError> Views::get_for_window(std::uint64_t id,
                                                                                     std::string_view label) const {
  // View 7 answers only to the label "view-7". The label is compared before the lookup, so a wrong
  // one gets the same answer whether or not the id exists.
  if (label != "view-" + std::to_string(id)) return std::unexpected(ViewerError::session("not your view"));
  std::lock_guard lock(sessions_lock_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::unexpected(ViewerError::session("this view has been closed"));
  return found->second;
}

void Views::remove(std::uint64_t id) {
  // Outlives the lock, so a session whose last owner this is gets destroyed after sessions_lock_
  // is released.
  std::shared_ptr<const ViewSession> removed;
  std::lock_guard lock(sessions_lock_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return;
  removed = std::move(found->second);
  sessions_.erase(found);
  removed->close();
}

// next_id_ is left as it is, so ids from before are not given out again.
void Views::clear() {
  std::map<std::uint64_t, std::shared_ptr<const ViewSession>> removed;
  std::lock_guard lock(sessions_lock_);
  removed.swap(sessions_);
  for (auto& [id, session] : removed) session->close();
}

}  // namespace tuq::viewer
