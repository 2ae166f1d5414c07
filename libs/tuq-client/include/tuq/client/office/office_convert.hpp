#pragma once

// Office documents become PDF on the sender's computer, by an office program
// the sender already has, run on a private copy in a private folder.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tuq/client/client_error.hpp"
#include "tuq/crypto/wiping_bytes.hpp"

namespace tuq::client {

inline constexpr std::uint64_t converted_pdf_limit = 104'857'600;

enum class OfficeApp : std::uint8_t { Word, Excel, PowerPoint };

// The Office application that opens files of this (lower-cased) extension.
std::optional<OfficeApp> office_app_for_extension(std::string_view extension) noexcept;

struct LibreOfficeConverter {
  std::filesystem::path program;
};
// Only LibreOffice exists on Linux. Where Microsoft Office can be driven (its
// automation objects on Windows), its converter joins this variant and
// `choose_office_converter` asks for it first, unless TUQ_SOFFICE is set.
using OfficeConverter = std::variant<LibreOfficeConverter>;

// How long a converter may run and how often it is looked at.
struct ConverterTiming {
  std::chrono::milliseconds poll_interval{100};
  std::chrono::milliseconds time_limit{std::chrono::seconds(180)};
};

// How LibreOffice is kept to the document. Whatever the seal, it runs with a
// profile of its own that loads no linked content and runs no macro, and with
// a small environment of its own (locale variables only from the person's).
enum class ConversionSeal : std::uint8_t {
  // In bubblewrap where it is installed and works: no network, the system's
  // program, library and font folders read-only, its own folder (which holds
  // the copy of the document) writable, nothing else. Where bubblewrap is
  // missing or refused, as NetworkOnly.
  Whole,
  // In a network namespace of its own, made by the kernel call alone: no
  // network, but the file system as the person sees it.
  NetworkOnly,
};

std::optional<OfficeConverter> choose_office_converter(std::string_view extension);
// TUQ_SOFFICE when set (and nothing else then), else PATH, else the standard places.
std::optional<std::filesystem::path> find_soffice();
// The first "soffice" that is a regular file in an absolute directory of PATH.
std::optional<std::filesystem::path> search_path_for(std::string_view path_value);

std::expected<crypto::WipingBytes, ClientError> convert_with_office(const OfficeConverter& converter,
                                                                    const std::filesystem::path& document,
                                                                    const ConverterTiming& timing = {});
// Where no network namespace can be made at all, the conversion is not run:
// "LibreOffice could not be started: " followed by the reason.
std::expected<crypto::WipingBytes, ClientError> convert_with_libreoffice(const std::filesystem::path& program,
                                                                         const std::filesystem::path& document,
                                                                         const ConverterTiming& timing = {},
                                                                         ConversionSeal seal = ConversionSeal::Whole);
// The bubblewrap program, /usr/bin/bwrap or else the first "bwrap" in an
// absolute directory of PATH.
std::optional<std::filesystem::path> find_bwrap();
std::expected<crypto::WipingBytes, ClientError> read_converted_pdf(const std::filesystem::path& path);

// The document's extension as a conversion names its copy: after the last dot
// of its file name unless that dot starts the name, ASCII lowered, empty when
// there is none or it is not UTF-8.
std::string conversion_extension(const std::filesystem::path& document);
// LibreOffice's profile location as a file URL.
std::string profile_url(const std::filesystem::path& profile);

}  // namespace tuq::client
