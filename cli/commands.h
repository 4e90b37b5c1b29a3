// The subcommands of `quillmoor`. Each adds itself to the application and runs when chosen;
// a bad argument is thrown as UsageError.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace quillmoor::cli {

// A chosen subcommand's work, run after parsing.
using Command = std::function<int()>;

Command AddInfoCommand(CLI::App& app);
Command AddRenderCommand(CLI::App& app);
Command AddDemoCommand(CLI::App& app);

// The note values that --time selects in the bpm time mode.
std::string NoteValueHelp();

}  // namespace quillmoor::cli
