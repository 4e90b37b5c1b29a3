#include "stress/sanitizer_settings.h"

#include <cstdlib>
#include <map>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#define QUILLMOOR_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMOOR_WITH_ASAN 1
#endif
#endif
#if defined(QUILLMOOR_WITH_ASAN)
#include <sanitizer/asan_interface.h>
#endif

// The runtimes ask for these before the program starts; the settings in the environment replace
// them one by one.
extern "C" const char* __asan_default_options() {
  return QUILLMOOR_ASAN_OPTIONS;
}
extern "C" const char* __ubsan_default_options() {
  return QUILLMOOR_UBSAN_OPTIONS;
}

namespace quillmoor::hostile {
namespace {

// Adds the name=value settings of `text` to `settings`, as the runtimes split them: on colons,
// commas and white space.
void Read(std::string_view text, std::map<std::string, std::string>& settings) {
  constexpr std::string_view kSeparators = ": ,\t\n\r";
  while (!text.empty()) {
    const size_t begin = text.find_first_not_of(kSeparators);
    if (begin == std::string_view::npos) return;
    text.remove_prefix(begin);
    const size_t end = std::min(text.find_first_of(kSeparators), text.size());
    const std::string_view item = text.substr(0, end);
    const size_t equals = item.find('=');
    if (equals != std::string_view::npos) {
      settings[std::string(item.substr(0, equals))] = std::string(item.substr(equals + 1));
    }
    text.remove_prefix(end);
  }
}

void Compare(const char* variable, const char* defaults, std::vector<std::string>& missing) {
  std::map<std::string, std::string> wanted, in_effect;
  Read(defaults, wanted);
  Read(defaults, in_effect);
  if (const char* environment = std::getenv(variable)) Read(environment, in_effect);
  for (const auto& [name, value] : wanted) {
    const std::string& actual = in_effect[name];
    if (actual != value) {
      missing.push_back(std::string(variable) + ": " + name + "=" + value + ", in effect " +
                        actual);
    }
  }
}

}  // namespace

std::vector<std::string> MissingSanitizerSettings() {
  std::vector<std::string> missing;
  if (!QUILLMOOR_SANITIZED) return missing;
  Compare("ASAN_OPTIONS", QUILLMOOR_ASAN_OPTIONS, missing);
  Compare("UBSAN_OPTIONS", QUILLMOOR_UBSAN_OPTIONS, missing);
#if defined(QUILLMOOR_WITH_ASAN)
  // The runtime itself: with use-after-return detection on, this call's frame lives on a fake
  // stack.
  if (__asan_get_current_fake_stack() == nullptr) {
    missing.push_back(
        "ASAN_OPTIONS: detect_stack_use_after_return=1, not in effect in the runtime");
  }
#endif
  return missing;
}

}  // namespace quillmoor::hostile
