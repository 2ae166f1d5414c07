#pragma once

// Every record checked from its own descriptor: the same table of unknown,
// missing, duplicate, null and wrong-type members and the array form, and a
// write-then-read round trip of a filled-in value.
//
// The checks run once, in record_table.cpp, over a type-erased view of the
// record (its table and two functions that read a text as the record), so
// that each record adds only those two small functions to the test program,
// not a copy of every check: the record test units compile in seconds.

#include <gtest/gtest.h>

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tuq/json/record.hpp"
#include "tuq/json/value.hpp"

namespace tuq::json::testing {

json::Value parsed(std::string_view text);
json::Object members_of(const json::Value& value);
std::string object_text(json::Object members);

// One record as the checks see it.
struct RecordProbe {
  std::string_view expecting;
  json::UnknownKeys unknown = json::UnknownKeys::refuse;
  std::span<const json::FieldSpec> fields;
  std::span<const std::string_view> names;
  // The sample's written form.
  std::string text;
  // Whether the sample read back from `text` equals the sample; nullopt for
  // records without ==, or when it did not read back at all.
  std::optional<bool> round_trip_equal;
  // Reads `text` as the record and writes it again: the written form, or the
  // reader's (or writer's) message.
  json::Result<std::string> (*reread)(std::string_view text) = nullptr;
  // Reads `text`, gives `field` its value for a missing key, writes it again;
  // "unreadable" when the text does not read.
  std::string (*reread_with_reset)(std::string_view text, const json::FieldSpec& field) = nullptr;
};

void check_record(const RecordProbe& probe);

template <class T>
json::Result<std::string> reread_as(std::string_view text) {
  auto value = json::decode<T>(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::encode(*value);
}

template <class T>
std::string reread_with_reset_as(std::string_view text, const json::FieldSpec& field) {
  auto value = json::decode<T>(text);
  if (!value) return "unreadable";
  field.reset(&*value);
  auto written = json::encode(*value);
  return written ? std::move(*written) : written.error().text();
}

template <class T>
void check_record(const T& sample) {
  const json::RecordDescriptor<T> record = describe(json::Tag<T>{});
  auto text = json::encode(sample);
  ASSERT_TRUE(text) << record.expecting << ": " << text.error().text();
  RecordProbe probe{record.expecting, record.unknown, record.fields,           record.names, *text,
                    std::nullopt,     &reread_as<T>,  &reread_with_reset_as<T>};
  if constexpr (std::equality_comparable<T>) {
    if (auto back = json::decode<T>(*text)) probe.round_trip_equal = *back == sample;
  }
  check_record(probe);
}

}  // namespace tuq::json::testing
