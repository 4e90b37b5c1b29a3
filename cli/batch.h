// Many files through one job at once: each input rendered into its own output on one of
// several threads, every file exactly as a render of it alone would write it.
#pragma once

#include <string>
#include <vector>

#include "cli/render_job.h"
#include "host/host.h"

namespace quillmoor::cli {

// The most files rendered at once.
inline constexpr int kMaxJobs = 256;

// The number of processors this process may run on.
int AvailableProcessors();

struct BatchFile {
  std::string input, output;
};

// The output of `input` in `folder`, named by `pattern`: "{name}" stands for the input's file
// name, "{stem}" for that name without its extension. Throws UsageError for a pattern that
// names a folder or nothing.
std::string OutputNameFor(const std::string& input, const std::string& folder,
                          const std::string& pattern);

// Renders every file with `jobs` threads. A file that fails leaves no output and stops no
// other; on a terminal (`progress`) one line shows files and audio seconds done and the time
// left. Prints the summary (the outputs' folder, the files rendered, each failure and why,
// then the warnings) and returns the exit status: 0, or 2 when any file failed.
int RenderBatch(const host::ModuleExports& module, const RenderJob& job,
                const std::vector<BatchFile>& files, int jobs, bool progress,
                const std::string& folder);

}  // namespace quillmoor::cli
