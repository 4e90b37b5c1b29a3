// windows_guide: writes the install guide of the Windows zip, an HTML page, from the pin table
// that the module describes its pins with. Runs on the build machine.
//   windows_guide VERSION OUTPUT
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "effect/pin_table.h"
#include "frontend_facts/text.h"

namespace {

using quillmoor::ControlInfo;
using quillmoor::ControlKind;

// Makes text fit for element content and double-quoted attributes. Each input character is looked
// at once, so the ampersand of a replacement is not escaped again: "a<b" becomes "a&lt;b". Other
// bytes are copied as they are, which keeps UTF-8 sequences whole for the charset the page
// declares.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The switch has no default; a kind without a case, such as kControlOut, falls through to the
// empty string after it. The names go into the page unescaped, so they must stay free of HTML's
// special characters.
const char* KindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::kAudioIn:
      return "audio in";
    case ControlKind::kAudioOut:
      return "audio out";
    case ControlKind::kControl:
      return "control (audio pin)";
    case ControlKind::kList:
      return "list";
    case ControlKind::kEvents:
      return "events";
  }
  return "";
}

// The values a pin takes, in host units.
std::string Range(const ControlInfo& pin) {
  switch (pin.kind) {
    case ControlKind::kAudioIn:
    case ControlKind::kAudioOut:
      return "audio signal";
    // Items are numbered from 0 because a list pin takes the index itself; the result has the form
    // "0 = first, 1 = second".
    case ControlKind::kList: {
      std::string items;
      for (int32_t i = 0; i < quillmoor::ItemCount(pin); ++i) {
        items +=
            (i == 0 ? "" : ", ") + std::to_string(i) + " = " + Escaped(quillmoor::Item(pin, i));
      }
      return items;
    }
    default: {
      std::string range =
          quillmoor::NumberText(pin.minimum) + " to " + quillmoor::NumberText(pin.maximum);
      // A null unit means the row has none, and the range stays bare: "0 to 1" rather than "0 to 1
      // s".
      if (pin.unit != nullptr) range += std::string(" ") + Escaped(pin.unit);
      return range;
    }
  }
}

// The result is already HTML, as that of Range is. Audio pins have no default to show, so their
// cell stays empty.
std::string Default(const ControlInfo& pin) {
  if (pin.kind == ControlKind::kAudioIn || pin.kind == ControlKind::kAudioOut) return "";
  std::string text = Escaped(pin.default_text);
  // A list's default is followed by the name of the item at that index, so the reader need not
  // look it up among the values; a unit is added only to pins that are not lists.
  if (pin.kind == ControlKind::kList) {
    text +=
        " (" + Escaped(quillmoor::Item(pin, static_cast<int32_t>(quillmoor::DefaultOf(pin)))) + ")";
  } else if (pin.unit != nullptr) {
    text += std::string(" ") + Escaped(pin.unit);
  }
  return text;
}

// Builds the whole page in one string: fixed text with the version put into the title and the
// heading, a table row for each pin, then the closing text. Only the rows follow the pin table.
// The prose names pins such as "Out Left" and "D.Time" by hand, so a renamed label must be changed
// there too.
std::string Page(const std::string& version) {
  // In these raw literals line breaks and quotes reach the page as written, but a closing
  // parenthesis directly before a double quote ends the literal, so the prose must not contain
  // that pair.
  std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillmoor )" + Escaped(version) +
                     R"( for Windows: installing Module.dll</title>
<style>
body { font-family: sans-serif; max-width: 52em; margin: 2em auto; padding: 0 1em; line-height: 1.45; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 0.3em 0.6em; text-align: left; vertical-align: top; }
th { background: #eee; }
code { background: #f3f3f3; padding: 0 0.2em; }
</style>
</head>
<body>
<h1>Quillmoor )" + Escaped(version) +
                     R"( for Windows</h1>
<p><code>Module.dll</code> is the Quillmoor delay effect, "Quillmoor v2", as a module for the
modular audio host. It needs no other file: its C and C++ runtimes are built in, and it loads only
system DLLs.</p>

<h2>Installing</h2>
<ol>
<li>Close the host.</li>
<li>Copy <code>Module.dll</code> into the host's module folder: the folder the host searches for
modules when it starts, where the module files it came with are. Its path is shown in the host's
options or preferences, in the setting for the module (or plug-in) folder.</li>
<li>Start the host. The effect appears among its modules as "Quillmoor v2".</li>
</ol>
<p>To remove it, close the host and delete the file.</p>

<h2>Patching: the outputs carry only the echoes</h2>
<p>"Out Left" and "Out Right" carry the delayed signal alone: your input does not pass through to
them. To hear your signal with its echoes, connect the source both to Quillmoor's "Input" and to
a mixer (or straight to your output), and connect "Out Left" and "Out Right" to the same mixer;
the mixer's levels set the balance of dry and delayed signal. Connected on their own, the outputs
give the echoes only, as an effect send wants.</p>

<h2>A 32-bit module</h2>
<p><code>Module.dll</code> is a 32-bit (x86, PE32) library. A 32-bit host loads it directly; a
64-bit host loads it only if it bridges 32-bit modules itself.</p>

<h2>Pins</h2>
<p>Controls are in host units: the pin's sample value times 10 (a D.Time of 1 is a sample value
of 0.1). A control is read at the start of each block. List pins take the item's index.</p>
<table>
<tr><th>#</th><th>Label</th><th>Kind</th><th>Values</th><th>Default</th><th>What it does</th></tr>
)";
  // The cells must keep the order of the header row above. Range and Default escape their own
  // parts; passing them through Escaped again would show entities such as &amp;amp; to the reader.
  for (const ControlInfo& pin : quillmoor::kPinTable) {
    page += "<tr><td>" + std::to_string(pin.pin) + "</td><td>" + Escaped(pin.label) + "</td><td>" +
            KindName(pin.kind) + "</td><td>" + Range(pin) + "</td><td>" + Default(pin) +
            "</td><td>" + Escaped(pin.description) + "</td></tr>\n";
  }
  page += R"(</table>

<h2>Licence</h2>
<p>ISC; see <code>LICENSE</code> beside this page.</p>
</body>
</html>
)";
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program's name, so 3 means two arguments. A wrong call exits with 2, a failed
  // write with 1.
  if (argc != 3) {
    std::fputs("usage: windows_guide VERSION OUTPUT\n", stderr);
    return 2;
  }
  // Binary mode keeps the line ends as the literals have them, whatever the build machine's
  // platform; an existing file is replaced.
  std::ofstream out(argv[2], std::ios::binary);
  out << Page(argv[1]);
  // Closing flushes what is still buffered, so the stream's state is tested only afterwards. A
  // failed open also leaves the stream in a failed state, so the one test covers opening, writing
  // and closing.
  out.close();
  if (!out) {
    std::fprintf(stderr, "windows_guide: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
