/*
 * Splits a module's identity into credits, throwing when the about text or identifier has the
 * wrong shape.
 */
#include "frontend_facts/credits.h"

#include <sstream>
#include <vector>

namespace quillmoor {

Credits CreditsOf(const host::Identity& identity) {
  std::vector<std::string> about;
  std::istringstream in(identity.about);
  for (std::string line; std::getline(in, line);) about.push_back(line);
  if (about.size() != 3 || about[1].rfind("https://", 0) != 0) {
    throw host::Error("the module's about text is not identifier, web address, e-mail");
  }
  // The last " by " counts, so "Day by Day by Ann" yields "Ann"; the 4 skips the separator.
  const auto by = identity.id.rfind(" by ");
  if (by == std::string::npos) throw host::Error("the module's identifier names no maker");
  return {identity.name, identity.id.substr(by + 4), about[1], about[2]};
}

}  // namespace quillmoor
