/*
 * Lays out the command line's help in two columns and wraps running text to a width. The formatter
 * builds a page section by section, sending each option, argument and subcommand through one entry
 * routine, while the description and footer go through the public wrapper. Both routes end in the
 * same paragraph filler, which appends to the caller's string and tracks the column it has
 * reached. Sections with nothing to show are left out.
 */
#include "cli/help.h"

#include <sstream>
#include <vector>

namespace quillmoor::cli {

namespace {

// Where the descriptions of options start.
constexpr size_t kDescriptionColumn = 26;

// One paragraph (no line breaks) broken at spaces, its first line starting at `column` and the
// others at `indent`.
void WrapParagraph(const std::string& text, size_t width, size_t indent, size_t column,
                   std::string& out) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    // A list of items too long for a line ("1/1|1/2|..."), broken after its bars.
    while (word.size() > width - indent && word.find('|') != std::string::npos) {
      // Looks for the last bar that still fits: with width 80 and indent 26 the search starts at
      // index 53, so the piece with its bar takes at most 54 characters. If no bar lies that
      // early, the first one is used and the piece runs over. The width must exceed the indent, as
      // the difference is unsigned.
      auto bar = word.rfind('|', width - indent - 1);
      if (bar == std::string::npos) bar = word.find('|');
      words.push_back(word.substr(0, bar + 1));
      word.erase(0, bar + 1);
    }
    words.push_back(word);
  }
  bool line_empty = true;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A piece after a bar follows without a space, so a list that was split reads as it was typed.
    const bool joined = i > 0 && words[i - 1].back() == '|';
    const size_t space = line_empty || joined ? 0 : 1;
    // A word too long for any line is still placed when the line is empty; breaking there would
    // only add a blank line.
    if (!line_empty && column + space + word.size() > width) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty && !joined) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
}

class Layout : public CLI::FormatterBase {
 public:
  explicit Layout(std::string usage) : m_usage(std::move(usage)) {}

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    // In this mode the app is one row in its parent's list, not a page of its own.
    if (mode == CLI::AppFormatMode::Sub) return Entry(app->get_name(), app->get_description());
    std::string out;
    out += Wrap(app->get_description(), kHelpWidth) + "\n\n";
    out += "Usage: " + (m_usage.empty() ? name + " [OPTIONS]" : m_usage) + "\n";
    const auto positionals =
        app->get_options([](const CLI::Option* o) { return o->get_positional(); });
    if (!positionals.empty()) {
      out += "\nArguments:\n";
      for (const CLI::Option* o : positionals) {
        out += Entry(o->get_name(true, false), o->get_description());
      }
    }
    const auto options = app->get_options([](const CLI::Option* o) { return o->nonpositional(); });
    if (!options.empty()) {
      out += "\nOptions:\n";
      for (const CLI::Option* o : options) {
        // "-h, --help": the names as a man page lists them.
        std::string left;
        // CLI11 gives the names joined by bare commas, "-h,--help"; they are split here to be
        // joined again with a space.
        std::istringstream names(o->get_name(false, true));
        for (std::string one; std::getline(names, one, ',');) {
          left += (left.empty() ? "" : ", ") + one;
        }
        // Flags take no value and have a type size of 0, so no type name follows them.
        if (o->get_type_size() != 0 && !o->get_type_name().empty()) {
          left += " " + o->get_type_name();
        }
        out += Entry(left, o->get_description());
      }
    }
    // The overload with a filter searches all registered subcommands; the one without gives only
    // those that were parsed.
    const auto commands = app->get_subcommands([](const CLI::App*) { return true; });
    if (!commands.empty()) {
      out += "\nCommands:\n";
      for (const CLI::App* sub : commands) out += Entry(sub->get_name(), sub->get_description());
    }
    if (!app->get_footer().empty()) out += "\n" + Wrap(app->get_footer(), kHelpWidth) + "\n";
    return out;
  }

 private:
  // "  NAME  description", the description in the right-hand column (below the name when the
  // name is too long to leave room).
  static std::string Entry(const std::string& name, const std::string& description) {
    std::string out = "  " + name;
    // Keeps at least two spaces between the columns: a name of 22 characters ends at column 24 and
    // still fits, while one of 23 moves the description to the next line.
    if (out.size() + 2 > kDescriptionColumn) {
      out += "\n" + std::string(kDescriptionColumn, ' ');
    } else {
      out.append(kDescriptionColumn - out.size(), ' ');
    }
    WrapParagraph(description, kHelpWidth, kDescriptionColumn, kDescriptionColumn, out);
    return out + "\n";
  }

  std::string m_usage;
};

}  // namespace

// Treats each input line as its own paragraph. Lines that are empty or start with a space keep
// their layout and lose only trailing spaces, so examples and tables are not refilled. The indent
// applies only to continuation lines, and a final newline in the text is not carried over.
std::string Wrap(const std::string& text, size_t width, size_t indent) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!first) out += '\n';
    if (line.empty() || line[0] == ' ') {
      out += line.substr(0, line.find_last_not_of(' ') + 1);
    } else {
      WrapParagraph(line, width, indent, 0, out);
    }
    first = false;
  }
  return out;
}

std::shared_ptr<CLI::FormatterBase> HelpLayout(std::string usage) {
  return std::make_shared<Layout>(std::move(usage));
}

}  // namespace quillmoor::cli
