// The header body parser. Beyond not crashing, a body it accepts must be the
// one canonical encoding of what it parsed, since the header digest is taken
// over the bytes as written.

#include "format_samples.hpp"
#include "fuzz_target.hpp"
#include "tuq/format/header.hpp"

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::format;
  const ByteView body(data, size);
  auto header = parse_header_fields(body);
  if (!header) return 0;
  auto encoded = encode_header(*header);
  tuq_fuzz_require(encoded.has_value());
  tuq_fuzz_require(std::equal(encoded->begin(), encoded->end(), body.begin(), body.end()));
  for (std::uint16_t suite : {suite_id_tuq1, suite_id_tuq1h, suite_id_tuq2}) {
    (void)check_suite_layout(suite, *header);
    (void)choose_minor_version(suite, *header);
  }
  (void)find_envelope_by_role(*header, EnvelopeRole::Service);
  (void)find_recipient_envelope(*header, header->key_envelopes.front().key_id);
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& header : tuq::fuzz::sample_headers()) seeds.push_back(*tuq::format::encode_header(header));
  return seeds;
}
