/*
 * Lists the combinations of SHA-256, SHA-512 and Keccak code this processor can run, and switches
 * the process to one of them for the life of a UsingProcessorPath. A path holds indices into the
 * three tables of forms. The choice is shared by the whole process, so nested objects must end in
 * the reverse order of their making for the first selection to come back.
 */
#include "tuq/crypto/processor_paths.hpp"

#include <span>

#include "keccak_internal.hpp"
#include "sha2_lanes.hpp"

namespace tuq::crypto {
namespace {

template <typename Form>
std::size_t index_of(std::span<const Form> forms, const Form& form) noexcept {
  // Works only for a form that is itself an element of the table; the address of a copy would give
  // a meaningless distance.
  return static_cast<std::size_t>(&form - forms.data());
}

// The forms of a table that run here, the fastest first.
template <typename Form>
std::vector<std::size_t> forms_that_run(std::span<const Form> forms) {
  std::vector<std::size_t> running;
  // The tables run from slowest to fastest, so this walks backwards: with forms 0 and 2 of three
  // running, it returns {2, 0}.
  for (std::size_t i = forms.size(); i-- > 0;) {
    if (forms[i].runs_here()) running.push_back(i);
  }
  return running;
}

ProcessorPath current_path() noexcept {
  return {.name = {},
          .sha256_form = index_of(internal::sha256_lanes_forms(), internal::chosen_sha256_lanes_form()),
          .sha512_form = index_of(internal::sha512_lanes_forms(), internal::chosen_sha512_lanes_form()),
          .keccak_form = index_of(internal::keccak_permutations(), internal::chosen_keccak_permutation())};
}

void choose(const ProcessorPath& path) noexcept {
  internal::choose_sha256_lanes_form(internal::sha256_lanes_forms()[path.sha256_form]);
  internal::choose_sha512_lanes_form(internal::sha512_lanes_forms()[path.sha512_form]);
  internal::choose_keccak_permutation(internal::keccak_permutations()[path.keccak_form]);
}

}  // namespace

std::vector<ProcessorPath> processor_paths_that_run_here() {
  const auto sha256 = internal::sha256_lanes_forms();
  const auto sha512 = internal::sha512_lanes_forms();
  const auto keccak = internal::keccak_permutations();
  const std::size_t fastest_keccak = forms_that_run(keccak).front();
  std::vector<ProcessorPath> paths;
  for (std::size_t sha256_form : forms_that_run(sha256)) {
    for (std::size_t sha512_form : forms_that_run(sha512)) {
      // With neither SHA path's instructions, the processor has none.
      const bool none = sha256_form == 0 && sha512_form == 0;
      // Where both SHA tables have two running forms this gives four paths, (1,1), (1,0), (0,1)
      // and (0,0), and only the last takes Keccak's form 0 by this rule.
      const std::size_t keccak_form = none ? 0 : fastest_keccak;
      paths.push_back({.name = std::string(sha256[sha256_form].name) + ", " + sha512[sha512_form].name + ", Keccak " +
                               keccak[keccak_form].name,
                       .sha256_form = sha256_form,
                       .sha512_form = sha512_form,
                       .keccak_form = keccak_form});
    }
  }
  return paths;
}

// before_ is set in the initialiser list, so it holds the old selection before choose overwrites
// it.
UsingProcessorPath::UsingProcessorPath(const ProcessorPath& path) noexcept : before_(current_path()) { choose(path); }

UsingProcessorPath::~UsingProcessorPath() { choose(before_); }

}  // namespace tuq::crypto
