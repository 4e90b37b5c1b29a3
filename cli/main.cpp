// quillmoor: drives the Quillmoor module library as a host does, from the command line.
//
// Exit status: 0 on success, 2 for every error (one line on standard error naming it).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "cli/commands.h"
#include "cli/controls.h"
#include "cli/help.h"

namespace {

constexpr int kErrorStatus = 2;
constexpr const char* kUsage = "quillmoor COMMAND [OPTIONS]";

// The name of the first command parsed so far, or null before parsing and when none was met. The
// pointer is into a string `app` owns, so it must not outlive `app`.
const char* Chosen(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) return sub->get_name().c_str();
  return nullptr;
}

// CLI11's words for a value that is missing ("--tail: 1 required SECONDS missing") and for a
// word that no option takes, in the command's.
std::string Plain(const CLI::ParseError& error) {
  const std::string what = error.what();
  const auto colon = what.find(": ");
  const auto required = what.find(" required ");
  if (what.rfind('-', 0) == 0 && colon != std::string::npos && required != std::string::npos &&
      what.ends_with(" missing")) {
    // 10 is the length of " required ", and 18 adds the 8 of " missing". "--tail: 1 required
    // SECONDS missing" has 34 characters with `required` at 9, so this takes 34 - 9 - 18 = 7
    // characters from 19: "SECONDS". The result is "--tail needs a value: SECONDS".
    const std::string values = what.substr(required + 10, what.size() - required - 18);
    return what.substr(0, colon) + " needs a value: " + values;
  }
  const std::string extra = "not expected: ";
  if (const auto at = what.find(extra); at != std::string::npos) {
    return "unexpected argument '" + what.substr(at + extra.size()) + "'";
  }
  return what;
}

int Fail(const CLI::App& app, const std::string& message) {
  const char* sub = Chosen(app);
  std::fprintf(stderr, "quillmoor%s%s: %s\n", sub ? " " : "", sub ? sub : "", message.c_str());
  return kErrorStatus;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmoor::cli;
  CLI::App app{
      "Runs the Quillmoor delay module library as a host does: shows what it is, renders audio "
      "files through it, and writes a built-in demo.",
      "quillmoor"};
  app.set_version_flag("--version", "quillmoor " QUILLMOOR_VERSION);
  // The formatter and footer are set before the commands are added, because a CLI11 subcommand
  // copies its parent's when it is created.
  app.formatter(HelpLayout(kUsage));
  app.require_subcommand(1);
  app.footer("Run 'quillmoor COMMAND --help' for a command's options.");

  // The returned callables run only after app.parse has succeeded, since parsing fills in the
  // values they read.
  Command info = AddInfoCommand(app);
  Command render = AddRenderCommand(app);
  Command demo = AddDemoCommand(app);

  if (argc == 1) {
    return Fail(app, std::string("no command given; usage: ") + kUsage +
                         ", COMMAND one of info, render, demo ('quillmoor COMMAND --help' lists "
                         "its options)");
  }
  // An empty first word also enters here and is reported as unknown; words that start with '-' are
  // left to CLI11.
  if (argc > 1 && argv[1][0] != '-') {
    // A first word that names no command: say which commands there are.
    std::string names;
    bool known = false;
    // The filter makes CLI11 return the registered commands; without one it returns those already
    // parsed, none at this point.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      known = known || sub->get_name() == argv[1];
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    if (!known) {
      return Fail(app, std::string("unknown command '") + argv[1] + "' (one of " + names + ")");
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // Success and RequiredError derive from ParseError, so their handlers must stand before its
    // own. exit prints the requested text and returns 0.
    return app.exit(e);  // --help, --version
  } catch (const CLI::RequiredError& e) {
    // Once a command is chosen, what is missing is something other than the command, so CLI11's
    // own message is used.
    if (app.get_subcommands().empty()) {
      return Fail(app, std::string("no command given; usage: ") + kUsage +
                           ", COMMAND one of info, render, demo");
    }
    return Fail(app, Plain(e));
  } catch (const CLI::ParseError& e) {
    return Fail(app, Plain(e));
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so it must be caught first to get this wording.
    return Fail(app, "out of memory");
  } catch (const std::exception& e) {
    return Fail(app, e.what());
  }
  try {
    if (app.got_subcommand("info")) return info();
    if (app.got_subcommand("render")) return render();
    if (app.got_subcommand("demo")) return demo();
  } catch (const std::bad_alloc&) {
    return Fail(app, "out of memory");
  } catch (const std::exception& e) {
    return Fail(app, e.what());
  }
  return kErrorStatus;
}
