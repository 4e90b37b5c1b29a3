// quillmoor: drives the Quillmoor module library as a host does, from the command line.
//
// Exit status: 0 on success, 2 for every error (one line on standard error naming it).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "cli/commands.h"
#include "cli/controls.h"

namespace {

constexpr int kErrorStatus = 2;

const char* Chosen(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) return sub->get_name().c_str();
  return nullptr;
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
  app.require_subcommand(1);
  app.footer("Run 'quillmoor COMMAND --help' for a command's options.");

  Command info = AddInfoCommand(app);
  Command render = AddRenderCommand(app);
  Command demo = AddDemoCommand(app);

  if (argc > 1 && argv[1][0] != '-') {
    // A first word that names no command: say which commands there are.
    std::string names;
    bool known = false;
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
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    return Fail(app, e.what());
  } catch (const std::exception& e) {
    return Fail(app, e.what());
  }
  try {
    if (app.got_subcommand("info")) return info();
    if (app.got_subcommand("render")) return render();
    if (app.got_subcommand("demo")) return demo();
  } catch (const std::exception& e) {
    return Fail(app, e.what());
  }
  return kErrorStatus;
}
