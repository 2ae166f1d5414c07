// The JSON reader, as every reply, file and token payload meets it first. A
// document it accepts must write back, compact and pretty, to text that reads
// as the same value; a refusal of text always says where; refusing duplicate
// keys accepts only what keeping the last one accepts, and the same value.

#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "tuq/json/value.hpp"

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = parse_value(text, Duplicates::refuse);
  auto last_wins = parse_value(text, Duplicates::keep_last);
  if (!strict) tuq_fuzz_require(strict.error().has_position());
  if (strict) tuq_fuzz_require(last_wins.has_value() && *last_wins == *strict);

  Reader skipping(text);
  const bool skipped = skipping.skip_value().has_value() && skipping.finish().has_value();
  if (last_wins) tuq_fuzz_require(skipped);
  if (!last_wins) return 0;

  for (Style style : {Style::compact, Style::pretty}) {
    const std::string written = to_json(*last_wins, style).value();
    auto again = parse_value(written, Duplicates::refuse);
    tuq_fuzz_require(again.has_value() && *again == *last_wins);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  const std::string_view texts[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e\u00e9\ud83d\ude00\n"},"f":-0.5e-3})",
      R"([1,-1,18446744073709551615,-9223372036854775808,18446744073709551616,1.5,-0,0.0,1E400])",
      R"({"k":1,"k":2})",
      R"({"0":0,"1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"9":9,"a":10,"b":11,"c":12,"d":13,"e":14,"f":15,"g":16})",
      "  [[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]  ",
      R"("\"\\\/\b\f\n\r\t\u0000\u001f")",
      "{\n  \"pretty\": [\n    1,\n    2\n  ]\n}\n",
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::string_view text : texts) seeds.emplace_back(text.begin(), text.end());
  return seeds;
}
