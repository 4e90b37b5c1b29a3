// Who makes the delay, as a plugin's description names it: read from the module's identity,
// whose identifier is "<name> by <maker>" and whose about text is three lines (an identifier,
// a web address, an e-mail address).
#pragma once

#include <string>

#include "host/host.h"

namespace quillmoor {

struct Credits {
  std::string name;     // the module's name
  std::string maker;    // "Quillmoor"
  std::string website;  // https://...
  std::string email;    // without "mailto:"
};

// Throws host::Error naming what the identity lacks.
Credits CreditsOf(const host::Identity& identity);

}  // namespace quillmoor
