// The command's help texts, laid out for a terminal and for the man page made from them: every
// line at most kHelpWidth columns, so that the man page's preformatted sections, indented by
// the page, still fit 80 columns.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace quillmoor::cli {

inline constexpr size_t kHelpWidth = 72;

// `text` broken into lines of at most `width` columns at spaces, each line after the first
// indented by `indent` spaces. A line break in `text` is kept; a line that starts with a space
// is kept as it is (a table).
std::string Wrap(const std::string& text, size_t width, size_t indent = 0);

// The layout of a command's help: its description, "Usage: " and `usage` (empty: the command's
// name and [OPTIONS]), its arguments and options with their descriptions in a right-hand
// column, its commands, and its footer.
std::shared_ptr<CLI::FormatterBase> HelpLayout(std::string usage = "");

}  // namespace quillmoor::cli
