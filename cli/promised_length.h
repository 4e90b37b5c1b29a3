// The length a file's header promises, to tell a file that ends early from one that is whole.
#pragma once

#include <sndfile.h>

#include <cstdint>

namespace quillmoor::cli {

// The header's promised length in frames, from libsndfile's description of the header, or -1
// when it names none.
int64_t PromisedFrames(SNDFILE* file, const SF_INFO& info);

}  // namespace quillmoor::cli
