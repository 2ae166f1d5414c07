#include "tuq/client/view/view_prepare.hpp"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <system_error>

#include "tuq/client/folders/entry_name.hpp"
#include "tuq/client/office/office_content.hpp"
#include "tuq/client/send/send_input.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/core/name_characters.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/json/text.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/json/writer.hpp"
#include "tuq/viewer/view_document.hpp"
#include "tuq/viewer/views.hpp"
#include "tuq/viewer/watermark.hpp"
#include "send/sent_file.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

static_assert(stated_pages_refused_above == 10 * std::uint64_t{viewer::PdfLimits::most_pages});

constexpr std::array<std::string_view, 7> direct_extensions = {"pdf", "png", "jpg", "jpeg", "gif", "webp", "txt"};

std::uint64_t size_limit(ViewInputKind kind) noexcept {
  return kind == ViewInputKind::Office ? office_view_input_limit : direct_view_input_limit;
}

std::string too_large_text(ViewInputKind kind) {
  return "this file is larger than " + std::to_string(size_limit(kind) / (1024 * 1024)) +
         " MB, the limit for view-only files";
}

ViewCheck refused(bool office, std::string reason) {
  return ViewCheck{.ok = false, .office = office, .reason = std::move(reason)};
}

// Before any conversion: the bytes must be the format the extension names,
// and the converter must have the part that reads it.
std::optional<std::string> office_refusal(const fs::path& path, std::string_view extension,
                                          const OfficeConverter& converter) {
  if (auto refusal = office_content_refusal(path, extension)) return refusal;
  return std::visit(
      [&](const LibreOfficeConverter& libreoffice) {
        return missing_libreoffice_module(libreoffice.program, extension);
      },
      converter);
}

// The copy of an Office file travels in the package under its own name,
// which every computer that opens it must be able to create: a name the
// package's rule refuses is refused where the file is chosen, naming the
// character, not after a conversion that could take minutes.
std::optional<std::string> original_name_refusal(std::string_view name) {
  const auto reason = check_entry_name(name);
  if (!reason && name.find('/') == std::string_view::npos) return std::nullopt;
  std::string fault;
  if (const auto found = first_forbidden_character(name)) {
    fault = "holds " + core::describe_name_character(found->c) + " " + core::where_in_name(name, found->at);
  } else {
    fault = "is not one every computer can create (" + std::string(reason.value_or("a folder's name")) + ")";
  }
  return "\"" + core::shown_name(name) + "\" can't be sent view-only: its name " + fault +
         ": rename the file and choose it again";
}

// An input a view-only file can be made of: its kind, its extension in lower
// case and, for an Office document, the converter that will read it.
struct ViewInput {
  ViewInputKind kind;
  std::string extension;
  std::optional<OfficeConverter> converter;
};

// Why an input cannot be: the text to show, and the system's error when the
// file could not be read at all.
struct ViewRefusal {
  bool office = false;
  std::string text;
  std::error_code io;
};

// The checks both the send screen's early look and the send itself make, so
// that what the screen accepts the send accepts. `name` is the file's name as
// the caller reads it.
std::expected<ViewInput, ViewRefusal> examine_view_input(const fs::path& path, std::string_view name) {
  // Before anything is read or converted: the name is the one the file is kept under.
  if (auto fault = core::sent_file_name_fault(name))
    return std::unexpected(ViewRefusal{.office = false, .text = unsendable_name_text(name, *fault, false), .io = {}});
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error)
    return std::unexpected(ViewRefusal{.office = false, .text = std::string(view_input_unreadable_text), .io = error});
  if (!fs::exists(status))
    return std::unexpected(ViewRefusal{.office = false, .text = std::string(view_input_unreadable_text), .io = {}});
  if (!fs::is_regular_file(status))
    return std::unexpected(ViewRefusal{.office = false, .text = std::string(view_input_not_a_file_text), .io = {}});
  const std::uintmax_t size = fs::file_size(path, error);
  if (error)
    return std::unexpected(ViewRefusal{.office = false, .text = std::string(view_input_unreadable_text), .io = error});

  auto kind = classify_view_input(name);
  if (!kind) return std::unexpected(ViewRefusal{.office = false, .text = std::string(kind.error()), .io = {}});
  const bool office = *kind == ViewInputKind::Office;
  if (office) {
    if (auto refusal = original_name_refusal(name))
      return std::unexpected(ViewRefusal{.office = true, .text = std::move(*refusal), .io = {}});
  }
  if (size > size_limit(*kind))
    return std::unexpected(ViewRefusal{.office = office, .text = too_large_text(*kind), .io = {}});
  ViewInput input{.kind = *kind, .extension = lowercase_extension(name).value_or(""), .converter = std::nullopt};
  if (office) {
    input.converter = choose_office_converter(input.extension);
    if (!input.converter)
      return std::unexpected(ViewRefusal{.office = true, .text = std::string(no_office_converter_text), .io = {}});
    if (auto refusal = office_refusal(path, input.extension, *input.converter))
      return std::unexpected(ViewRefusal{.office = true, .text = std::move(*refusal), .io = {}});
    // Refused before a conversion that could take minutes only when the
    // count it states is far beyond what the viewer shows.
    if (auto pages = office_stated_page_count(path, input.extension); pages && *pages > stated_pages_refused_above) {
      return std::unexpected(ViewRefusal{
          .office = true, .text = viewer::fmt_viewer_error(viewer::ViewerError::too_large("pages")), .io = {}});
    }
  }
  return input;
}

std::chrono::nanoseconds own_processor_time() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

// The widths a recipient's viewer asks a page for, in its order: first the
// widest it asks at once (its window opens 920 pixels wide inside and lays a
// page out 40 narrower, times the largest device pixel ratio it draws for, a
// display scaled to 200 %), then, each time a page can't be drawn within its
// budget, half as wide, down to a quarter of that, the narrowest it shows
// (the page script's fallback). A window asking another width reaches the
// same narrowest; a request wider than the first is drawn at the first.
constexpr std::uint32_t first_asked_width = 880;
constexpr std::uint32_t largest_pixel_ratio = 2;
constexpr std::array<std::uint32_t, 3> viewer_widths = {first_asked_width * largest_pixel_ratio, first_asked_width,
                                                        first_asked_width / 2};

// The check's processor time in all: the viewer's budget once for every
// page and three times more, so that any one page may use every width, each
// try running a little past its budget before it notices.
std::chrono::nanoseconds check_total(const PageDrawBudget& budget, std::uint32_t pages) {
  if (budget.total) return *budget.total;
  return budget.page * (std::int64_t{pages} + std::int64_t{viewer_widths.size()});
}

std::string pages_not_checked_text(std::uint32_t first, std::uint32_t pages) {
  const bool one = first + 1 == pages;
  return "this file's pages take too long to check: " +
         (one ? "page " + std::to_string(pages)
              : "pages " + std::to_string(first + 1) + " to " + std::to_string(pages)) +
         (one ? " was" : " were") + " not checked. Send it normally, or as a smaller PDF.";
}

std::string too_slow_text(std::uint32_t page) {
  return "page " + std::to_string(page + 1) + " takes too long to draw even at " +
         std::to_string(viewer_widths.back()) + " px: send it normally, or as a smaller PDF";
}

std::string cannot_draw_text(std::uint32_t page) {
  return "page " + std::to_string(page + 1) + " can't be drawn: send it normally";
}

// Stops the check's draws once `cancel` is raised, from a thread of its own
// that waits for either that or the check's end.
class CheckStop {
 public:
  explicit CheckStop(const CancelSignal* cancel) {
    if (cancel == nullptr) return;
    if (cancel->is_cancelled()) {
      stop_.stop();
      return;
    }
    waiter_ = std::jthread([this, cancel] {
      if (wait_for(ended_.fd(), POLLIN, StopCondition{.cancel = cancel, .deadline = std::nullopt}) ==
          WaitEnd::cancelled)
        stop_.stop();
    });
  }
  CheckStop(const CheckStop&) = delete;
  CheckStop& operator=(const CheckStop&) = delete;
  ~CheckStop() { ended_.cancel(); }

  viewer::DrawStop* draw_stop() noexcept { return &stop_; }
  [[nodiscard]] bool stopped() const noexcept { return stop_.stopped(); }

 private:
  viewer::DrawStop stop_;
  CancelSignal ended_;
  // Last: it goes, and is joined, before what it uses.
  std::jthread waiter_;
};

// How a page fared at the viewer's widths.
enum class PageOutcome : std::uint8_t { shown, too_slow, cannot_draw, not_reached, stopped };

struct PageTry {
  PageOutcome outcome = PageOutcome::shown;
  std::optional<viewer::ViewerError> error;  // a failure the viewer shows as it is, at any width
};

// What every page's tries share.
struct PageCheck {
  const viewer::ViewDocument& document;
  const PageDrawBudget& budget;
  CheckStop& stop;
  // Pages are judged unmarked: marking a page costs far less than drawing
  // it at the next wider width.
  const viewer::Watermark& unmarked;
};

// One page drawn as the viewer would: at each of its widths in turn, each
// try within the viewer's budget or what is left of the check's total, until
// one draws. The draws run on this thread, whose processor time is the
// check's, into `storage`, kept from page to page.
PageTry try_page(const PageCheck& check, std::uint32_t page, std::chrono::nanoseconds& left,
                 crypto::WipingBytes& storage) {
  const PageDrawBudget& budget = check.budget;
  PageOutcome outcome = PageOutcome::cannot_draw;
  for (const std::uint32_t width : viewer_widths) {
    const auto this_try = std::min(budget.page, std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (this_try <= std::chrono::milliseconds{0}) return {.outcome = PageOutcome::not_reached, .error = {}};
    const auto before = own_processor_time();
    auto drawn = viewer::render_document_page(check.document, page, width, check.unmarked, check.stop.draw_stop(),
                                              std::exchange(storage, {}), this_try);
    const auto used = own_processor_time() - before;
    left -= used;
    if (drawn) {
      storage = std::move(drawn->pixels);
      return {.outcome = PageOutcome::shown, .error = {}};
    }
    if (check.stop.stopped()) return {.outcome = PageOutcome::stopped, .error = {}};
    // The viewer asks narrower only for a page it can't draw; any other
    // failure it shows as it is.
    if (drawn.error() != viewer::ViewerError::cannot_draw())
      return {.outcome = PageOutcome::cannot_draw, .error = drawn.error()};
    const bool spent = used >= this_try;
    // A try the total cut short, and spent: the page had less than the viewer's chance.
    if (spent && this_try < budget.page) return {.outcome = PageOutcome::not_reached, .error = {}};
    outcome = spent ? PageOutcome::too_slow : PageOutcome::cannot_draw;
  }
  return {.outcome = outcome, .error = {}};
}

// Every page of a PDF judged as a recipient's viewer would draw it: a page
// it can't show at any width it asks for or falls back to is refused,
// naming the page. When the check's total runs out, the pages left are
// refused as not checked, never passed; a stopped check judges nothing.
std::optional<std::string> undrawable_page(const viewer::ViewDocument& document, const PageDrawBudget& budget,
                                           const PageCheckWatch& watch) {
  const std::uint32_t pages = viewer::document_page_count(document);
  std::chrono::nanoseconds left = check_total(budget, pages);
  CheckStop stop(watch.cancel);
  const viewer::Watermark unmarked({});
  const PageCheck check{.document = document, .budget = budget, .stop = stop, .unmarked = unmarked};
  crypto::WipingBytes storage;
  for (std::uint32_t page = 0; page < pages; ++page) {
    if (stop.stopped()) return std::string(view_check_stopped_text);
    if (page == 0 && watch.checked) watch.checked(0, pages);
    const PageTry tried = try_page(check, page, left, storage);
    switch (tried.outcome) {
      case PageOutcome::shown: break;
      case PageOutcome::too_slow: return too_slow_text(page);
      case PageOutcome::cannot_draw:
        return tried.error ? viewer::fmt_viewer_error(*tried.error) : cannot_draw_text(page);
      case PageOutcome::not_reached: return pages_not_checked_text(page, pages);
      case PageOutcome::stopped: return std::string(view_check_stopped_text);
    }
    if (watch.checked) watch.checked(page + 1, pages);
  }
  return std::nullopt;
}

// What the recipient's viewer would refuse of a display part, in its words:
// its kind, its content, its page count, every page's size, a page too long
// for the viewer's narrowest width, and a PDF page it can't draw at any width
// it asks for or falls back to.
std::optional<std::string> judge_display_part(std::string_view display_entry, crypto::ByteView display_bytes,
                                              const PageDrawBudget& budget, const PageCheckWatch& watch) {
  auto kind = viewer::document_kind_for_name(display_entry);
  if (!kind) return std::string(unsupported_view_input_text);
  auto document = viewer::open_view_document(crypto::WipingBytes(display_bytes.begin(), display_bytes.end()), *kind);
  if (!document) return viewer::fmt_viewer_error(document.error());
  auto pages = viewer::collect_page_sizes(*document);
  if (!pages) return viewer::fmt_viewer_error(pages.error());
  for (const auto& size : *pages) {
    auto width = viewer::page_draw_width(size, viewer::RenderLimits::narrowest);
    if (!width) return viewer::fmt_viewer_error(width.error());
  }
  // A JPEG's picture data is decoded only when drawn, so damage inside it
  // shows at the first draw: draw the picture once at the narrowest width,
  // which decodes every block at the smallest scale.
  if (*kind == viewer::DocumentKind::Image) {
    auto drawn = viewer::render_document_page(*document, 0, viewer::RenderLimits::narrowest, {});
    if (!drawn) return viewer::fmt_viewer_error(drawn.error());
  }
  if (*kind == viewer::DocumentKind::Pdf) return undrawable_page(*document, budget, watch);
  return std::nullopt;
}

// The judgement of a display part, kept for the same bytes: the check a
// person waits for when choosing the file is not made again, a minute
// later, when they send that unchanged file. A few of them, the latest.
class JudgedDisplayParts {
 public:
  struct Key {
    std::string entry;
    crypto::Sha256Digest digest{};
    std::chrono::milliseconds page{};
    std::optional<std::chrono::milliseconds> total;
    bool operator==(const Key&) const = default;
  };

  std::optional<std::optional<std::string>> find(const Key& key) {
    std::lock_guard guard(lock_);
    for (const auto& [judged, refusal] : judged_)
      if (judged == key) return refusal;
    return std::nullopt;
  }

  void keep(Key key, std::optional<std::string> refusal) {
    std::lock_guard guard(lock_);
    if (judged_.size() == kept) judged_.pop_front();
    judged_.emplace_back(std::move(key), std::move(refusal));
  }

 private:
  static constexpr std::size_t kept = 4;
  std::mutex lock_;
  std::deque<std::pair<Key, std::optional<std::string>>> judged_;
};

JudgedDisplayParts& judged_display_parts() {
  static JudgedDisplayParts parts;
  return parts;
}

std::optional<std::string> viewer_refusal(std::string_view display_entry, crypto::ByteView display_bytes,
                                          const PageDrawBudget& budget, const PageCheckWatch& watch = {}) {
  JudgedDisplayParts::Key key{.entry = std::string(display_entry),
                              .digest = crypto::sha256(display_bytes),
                              .page = budget.page,
                              .total = budget.total};
  if (auto judged = judged_display_parts().find(key)) return std::move(*judged);
  auto refusal = judge_display_part(display_entry, display_bytes, budget, watch);
  // A stopped check judged nothing: the same bytes are checked again.
  if (refusal != view_check_stopped_text) judged_display_parts().keep(std::move(key), refusal);
  return refusal;
}

}  // namespace

json::Result<std::string> write_view_check(const ViewCheck& check) {
  json::Writer writer;
  writer.begin_object().key("ok").boolean(check.ok).key("office").boolean(check.office).key("reason");
  if (check.reason) {
    writer.string(*check.reason);
  } else {
    writer.null();
  }
  writer.end_object();
  if (writer.failure()) return std::unexpected(json::custom_error(*writer.failure()));
  return writer.take();
}

std::optional<std::string> lowercase_extension(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return json::to_lower_ascii(file_name.substr(dot + 1));
}

std::expected<ViewInputKind, std::string_view> classify_view_input(std::string_view file_name) {
  auto extension = lowercase_extension(file_name);
  if (!extension) return std::unexpected(unsupported_view_input_text);
  if (std::ranges::find(direct_extensions, *extension) != direct_extensions.end()) return ViewInputKind::Direct;
  if (office_app_for_extension(*extension)) return ViewInputKind::Office;
  return std::unexpected(unsupported_view_input_text);
}

ViewCheck check_view_only_input(const fs::path& path, const PageDrawBudget& budget, const PageCheckWatch& watch) {
  auto input = examine_view_input(path, json::with_replacement_characters(path.filename().string()));
  if (!input) return refused(input.error().office, std::move(input.error().text));
  if (input->kind == ViewInputKind::Office) return ViewCheck{.ok = true, .office = true, .reason = std::nullopt};
  // A file sent as it is goes to the viewer as it is: opened here as the
  // send, and then the recipient, will open it.
  auto bytes = detail::read_whole_sent_file(path);
  if (!bytes) return refused(false, std::string(view_input_unreadable_text));
  if (auto refusal = viewer_refusal("display." + input->extension, *bytes, budget, watch)) {
    return refused(false, std::move(*refusal));
  }
  return ViewCheck{.ok = true, .office = false, .reason = std::nullopt};
}

std::expected<ViewPackage, ClientError> prepare_view_only_input(const fs::path& path, const ConverterTiming& timing) {
  std::string name = path.filename().string();
  if (name.empty() || !json::is_valid_utf8(name)) {
    return std::unexpected(ClientError::service_message(std::string(view_input_bad_name_text)));
  }
  auto input = examine_view_input(path, name);
  if (!input) {
    if (input.error().io) return std::unexpected(ClientError::io(input.error().io));
    return std::unexpected(ClientError::service_message(std::move(input.error().text)));
  }
  ViewPackage package;
  if (input->converter) {
    auto pdf = convert_with_office(*input->converter, path, timing);
    if (!pdf) return std::unexpected(std::move(pdf.error()));
    auto original = detail::read_whole_sent_file(path);
    if (!original) return std::unexpected(std::move(original.error()));
    package.display_entry = "display.pdf";
    package.display_bytes = std::move(*pdf);
    package.original = ViewOriginal{.name = std::move(name), .bytes = std::move(*original)};
  } else {
    auto bytes = detail::read_whole_sent_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    package.display_entry = "display." + input->extension;
    package.display_bytes = std::move(*bytes);
  }
  if (auto opened = open_as_viewer(package); !opened) return std::unexpected(std::move(opened.error()));
  return package;
}

std::expected<void, ClientError> open_as_viewer(const ViewPackage& package, const PageDrawBudget& budget) {
  if (auto refusal = viewer_refusal(package.display_entry, package.display_bytes, budget)) {
    return std::unexpected(ClientError::service_message(std::move(*refusal)));
  }
  return {};
}

}  // namespace tuq::client
