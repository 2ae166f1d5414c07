#pragma once

// Whether a file can be sent view-only, and turning it into a view-only package.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/office/office_convert.hpp"
#include "tuq/client/service/cancel.hpp"
#include "tuq/client/view/view_package.hpp"
#include "tuq/json/error.hpp"
#include "tuq/viewer/draw_stop.hpp"

namespace tuq::client {

inline constexpr std::uint64_t direct_view_input_limit = 104'857'600;
inline constexpr std::uint64_t office_view_input_limit = 268'435'456;

inline constexpr std::string_view unsupported_view_input_text =
    "view-only works for PDF, images (PNG, JPEG, GIF, WebP), plain text and Office files. Convert this one to PDF "
    "first, or send it normally.";
inline constexpr std::string_view view_input_not_a_file_text = "only a single file can be view-only, not a folder";
inline constexpr std::string_view view_input_bad_name_text = "this file name can't be used";
inline constexpr std::string_view view_input_unreadable_text = "this file can't be read";
// Linux has no Microsoft Office to suggest.
inline constexpr std::string_view no_office_converter_text =
    "To send Office files as view-only, install LibreOffice (free, libreoffice.org), or save the file as a PDF "
    "first.";

// The processor time the check of a PDF may spend drawing its pages as a
// recipient's viewer draws them: each page first at the widest width the
// viewer first asks for, then at each narrower width it falls back to, each
// try within the viewer's own budget for a page, `page`. The check as a
// whole may spend that budget once for every page and three times more, unless
// `total` says otherwise: a file whose pages each draw within the budget
// always passes, and only a check that would run for hours is stopped. A
// file whose pages the check has no time left for is refused, naming them
// as not checked. A judgement is kept for the same display bytes, so that
// the send of a file just checked does not draw its pages again.
struct PageDrawBudget {
  std::chrono::milliseconds page = viewer::draw_budget;
  std::optional<std::chrono::milliseconds> total;
};

// What the check of a PDF's pages tells while it draws them, and what ends
// it early. `checked` is called on the checking thread before the first
// page and after each page, with the pages checked so far and the file's
// pages. Once `cancel` is raised,
// from any thread, the page being drawn is stopped and the check ends,
// judging nothing (its answer is the stopped text, and is not kept).
struct PageCheckWatch {
  std::function<void(std::uint32_t checked, std::uint32_t pages)> checked;
  const CancelSignal* cancel = nullptr;
};

inline constexpr std::string_view view_check_stopped_text = "the check of this file's pages was stopped";

// The answer of `view_check`.
struct ViewCheck {
  bool ok = false;
  bool office = false;
  std::optional<std::string> reason;
  friend bool operator==(const ViewCheck&, const ViewCheck&) = default;
};
// {"ok":..,"office":..,"reason":..}, compact.
json::Result<std::string> write_view_check(const ViewCheck& check);

enum class ViewInputKind : std::uint8_t { Direct, Office };

// The text after the last dot with A-Z lowered, nothing without a dot.
std::optional<std::string> lowercase_extension(std::string_view file_name);
// The kind, or the unsupported-kind text.
std::expected<ViewInputKind, std::string_view> classify_view_input(std::string_view file_name);

// Never fails: every problem is told in the answer. A file sent as it is is
// opened as the recipient's viewer will open it, so the answer is the send's.
// An Office file is judged before its conversion: by its first bytes, by the
// converter's parts and by a page count it states far beyond the viewer's
// (`stated_pages_refused_above`); what only the
// conversion shows (its failure, the PDF's pages and their sizes) the
// preparation finds when it opens what it made as the recipient's viewer will.
ViewCheck check_view_only_input(const std::filesystem::path& path, const PageDrawBudget& budget = {},
                                const PageCheckWatch& watch = {});

// The page count an Office file states is what it had when it was last saved,
// and a document filled from a template often keeps the template's count: a
// hint, not the truth. Up to ten times the viewer's limit the file is
// converted and the PDF's own pages are counted. A count beyond that is
// refused at once: a document that really had so many pages would take
// LibreOffice a minute or more (about 430 plain pages a second were measured)
// and then be refused all the same, while a stale count that large is rare.
inline constexpr std::uint64_t stated_pages_refused_above = 20'000;
// Refuses, with the viewer's own text, whatever the recipient's viewer would
// refuse to open: a send never carries a file no recipient can view.
std::expected<ViewPackage, ClientError> prepare_view_only_input(const std::filesystem::path& path,
                                                                const ConverterTiming& timing = {});
// The display part opened as the viewer opens it: page count and every
// page's size, pictures decoded, PDFs without a password, every page
// drawable at some width the viewer offers, and each of a PDF's pages drawn
// within `budget` at a width a reader's viewer asks for or falls back to.
std::expected<void, ClientError> open_as_viewer(const ViewPackage& package, const PageDrawBudget& budget = {});

}  // namespace tuq::client
