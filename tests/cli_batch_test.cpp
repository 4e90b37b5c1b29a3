// quillmoor render IN... --out-dir DIR: every output the bytes of a render of its input alone,
// failures confined to their own file and named in the summary, the progress line on a
// terminal only, and the same job spread by GNU parallel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli_fixture.h"

namespace quillmoor::test {
using testing::HasSubstr;

namespace {

// Runs the built command on whole batches of generated inputs and judges it from outside, by exit
// status, printed text and the files left in the output folder. The tests share one fixture, which
// writes the inputs and quotes paths for the shell. Where bytes are compared, the reference is a
// separate render of each input with the same settings, so batch and reference must be given
// identical options. The other tests check what a batch leaves behind when inputs are bad, when
// its arguments are refused or when a signal ends it.
const std::string kSettings = " --time 0.05 --feedback 7 --tail 0.3 --at 0.2 delay-mode=panner";

class Batch : public Cli {
 protected:
  // Inputs of several lengths, rates and channel counts, in a folder of their own.
  std::vector<std::string> WriteInputs(int count) {
    // WriteInputs makes this folder itself, so a test calls it once and before anything else
    // creates "in".
    std::system(("mkdir '" + Path("in") + "'").c_str());
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      // Channels alternate and every third rate is 8000: take0 is mono at 8000 Hz, take1 stereo at
      // 11025 Hz, take3 stereo at 8000 Hz. Neighbouring files therefore differ in layout, and
      // state carried from one file to the next would show in the bytes.
      const int channels = 1 + i % 2;
      const int rate = i % 3 == 0 ? 8000 : 11025;
      const std::string name = "take" + std::to_string(i) + ".wav";
      // The signal's size counts samples over all channels, hence the factor: take1 has 1300
      // frames of stereo, 2600 samples.
      WriteWav(Path("in/" + name), rate, channels,
               TestSignal(static_cast<int64_t>(1000 + 300 * i) * channels, 40 + i));
      names.push_back(name);
    }
    return names;
  }
  // The single quotes keep the shell from splitting or expanding the path, which must hold no
  // single quote itself. A glob has to be appended outside them.
  std::string Quoted(const std::string& name) const { return "'" + Path(name) + "'"; }
};

TEST_F(Batch, EachOutputIsTheBytesOfARenderOfItsInputAlone) {
  const std::vector<std::string> names = WriteInputs(7);
  std::string inputs;
  for (const std::string& name : names) inputs += " " + Quoted("in/" + name);
  struct Case {
    std::string options;
    std::string extension;  // of the outputs
  };
  // Several jobs, one job and the default number must all give the same bytes. The second case
  // also has the container follow the extension in --out-name.
  for (const Case& c : {Case{" -j 3", ".wav"}, Case{" --jobs 1 --out-name {stem}.flac", ".flac"},
                        Case{"", ".wav"}}) {
    // Each case starts without the folder, so the listing checked at its end holds this run's
    // files only.
    std::system(("rm -rf '" + Path("out") + "'").c_str());
    const Outcome run =
        Quillmoor("render" + inputs + " --out-dir " + Quoted("out") + kSettings + c.options);
    ASSERT_EQ(run.status, 0) << c.options << ": " << run.err;
    // Off a terminal: the summary and nothing else.
    EXPECT_EQ(run.err, "") << c.options;
    // MatchesRegex has to match the whole output, so any extra line fails here.
    EXPECT_THAT(run.out, testing::MatchesRegex("rendered 7 of 7 files into " + Path("out") +
                                               ": [0-9.]+ s of audio in [0-9.]+ s\n"));
    std::vector<std::string> expected;
    for (const std::string& name : names) {
      // Drops the four characters of ".wav": "take0.wav" gives "take0".
      const std::string stem = name.substr(0, name.size() - 4);
      expected.push_back(stem + c.extension);
      const Outcome alone = Quillmoor("render " + Quoted("in/" + name) + " " +
                                      Quoted("alone" + c.extension) + kSettings);
      ASSERT_EQ(alone.status, 0) << alone.err;
      // Compared inside EXPECT_TRUE so that a mismatch does not print both binary files.
      EXPECT_TRUE(Slurp(Path("alone" + c.extension)) == Slurp(Path("out/" + stem + c.extension)))
          << name << c.options;
    }
    // The order counts too. The names sort as they were made only while the number has one digit:
    // "take10" would come before "take2". A temporary file left behind would also show here.
    EXPECT_EQ(Entries(Path("out")), expected) << c.options;
  }
}

TEST_F(Batch, AFailingFileStopsNoOtherAndLeavesNothing) {
  std::system(("mkdir '" + Path("in") + "'").c_str());
  WriteWav(Path("in/a.wav"), 8000, 2, TestSignal(8000, 1));
  std::ofstream(Path("in/text.wav")) << "not audio\n";
  std::vector<float> nan = TestSignal(8000, 2);
  // Samples are interleaved, so odd index 3001 is the second channel of frame 1500, the very
  // channel that --channel 2 picks below.
  nan[3001] = std::numeric_limits<float>::quiet_NaN();  // channel 2
  WriteWav(Path("in/nan.wav"), 8000, 2, nan);
  WriteWav(Path("in/c.wav"), 8000, 2, TestSignal(8000, 3));
  WriteWav(Path("in/mono.wav"), 8000, 1, TestSignal(4000, 4));
  // Two good files stand among four that fail for different reasons: no audio, a NaN, no such
  // file, and no second channel. Good c.wav comes after three of the failures, so a batch that
  // stopped at the first one would lose it.
  const Outcome run = Quillmoor("render " + Quoted("in/a.wav") + " " + Quoted("in/text.wav") + " " +
                                Quoted("in/nan.wav") + " " + Quoted("in/missing.wav") + " " +
                                Quoted("in/c.wav") + " " + Quoted("in/mono.wav") + " --out-dir " +
                                Quoted("out") + " -j 2 --channel 2 --tail 5");
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.out, testing::StartsWith("rendered 2 of 6 files into " + Path("out")));
  EXPECT_THAT(Entries(Path("out")), testing::ElementsAre("a.wav", "c.wav"));
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(run.err);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  // Each failure in the order given, with its reason, then the count.
  ASSERT_EQ(lines.size(), 5u) << run.err;
  EXPECT_THAT(lines[0], testing::StartsWith("quillmoor render: failed: cannot read input '" +
                                            Path("in/text.wav") + "'"));
  EXPECT_THAT(lines[1], testing::StartsWith("quillmoor render: failed: '" + Path("in/nan.wav") +
                                            "' holds 1 NaN or infinite sample"));
  EXPECT_THAT(lines[2], HasSubstr("failed: cannot read input '" + Path("in/missing.wav") + "'"));
  EXPECT_EQ(lines[3],
            "quillmoor render: failed: --channel 2: '" + Path("in/mono.wav") + "' has 1 channel");
  EXPECT_EQ(lines[4], "quillmoor render: 4 of 6 files failed");
  // The rendered ones are whole.
  EXPECT_EQ(ReadWav(Path("out/a.wav")).frames, 4000 + 5 * 8000);
  EXPECT_EQ(ReadWav(Path("out/c.wav")).frames, 4000 + 5 * 8000);
}

TEST_F(Batch, OneProgressLineOnATerminalOnly) {
  const std::vector<std::string> names = WriteInputs(4);
  // The glob stands outside the quotes, so the shell that runs the command expands it to the four
  // inputs.
  const std::string args = "render " + Quoted("in") + "/*.wav --out-dir " + Quoted("out") +
                           " -j 2 --tail 200 --block-size 64";
  // `script` gives the command a terminal and copies what it shows to a file.
  const std::string command = "script -qec \"'" + std::string(QUILLMOOR_CLI) + "' " + args + "\" " +
                              Quoted("typescript") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string shown = Slurp(Path("typescript"));
  shown.erase(0, shown.find('\r'));  // after the header line of `script`
  // The total is known from the first drawing on: the inputs last 0.125, 0.118, 0.145 and 0.2375
  // s, about 0.6 s together, and four tails of 200 s make it 800.6.
  EXPECT_THAT(shown, testing::ContainsRegex("^\rrendering: [0-9] of 4 files, [0-9.]+ of 800\\.6 "
                                            "s of audio"));
  EXPECT_THAT(shown, HasSubstr("\rrendering: 4 of 4 files"));
  EXPECT_THAT(shown, HasSubstr("rendered 4 of 4 files"));
  // One line, redrawn: no line break until the batch is done.
  const std::string progress = shown.substr(0, shown.find("rendered 4 of 4"));
  // The one line break is the one that ends the progress line, just before the summary.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), '\n'), 1) << progress;
  // The same arguments run again with their output captured, not on a terminal: no progress may
  // reach the error stream.
  std::system(("rm -rf '" + Path("out") + "'").c_str());
  const Outcome quiet = Quillmoor(args);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// A signal that ends the command while several files are being written takes every
// temporary file with it.
TEST_F(Batch, AnEndingSignalLeavesNoFileOfTheBatch) {
  const std::vector<std::string> names = WriteInputs(4);
  for (int signal_number : {SIGTERM, SIGINT}) {
    const std::string out = Path("out");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child becomes the command directly, with no shell between, so the signal sent to this
      // pid reaches the command and waitpid reports the command's own end.
      std::vector<std::string> args = {QUILLMOOR_CLI, "render"};
      for (const std::string& name : names) args.push_back(Path("in/" + name));
      // Four jobs for four inputs, each with an hour of tail, keep all the files open long enough
      // for the signal to arrive in the middle.
      for (const char* word : {"--out-dir", out.c_str(), "-j", "4", "--tail", "3600"}) {
        args.push_back(word);
      }
      std::vector<char*> argv;
      // The pointers are taken only once args is complete, because a later push_back could move
      // the strings. execv needs the null pointer at the end.
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(QUILLMOOR_CLI, argv.data());
      // Reached only if execv fails. _exit skips the test program's exit handlers and buffers,
      // which belong to the parent.
      _exit(127);
    }
    // Until all four are being written.
    for (int i = 0; i < 500 && Entries(out).size() < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Entries(out).size(), 4u) << strsignal(signal_number);
    kill(child, signal_number);
    int status = 0;
    waitpid(child, &status, 0);
    // The command must end by the signal itself; catching it, cleaning up and exiting with a
    // status of its own would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << strsignal(signal_number);
    // The next signal uses the same folder, and a leftover would be counted as one of the four
    // files its wait looks for.
    EXPECT_THAT(Entries(out), testing::IsEmpty()) << strsignal(signal_number);
  }
}

TEST_F(Batch, BatchesThatCannotWorkAreRefusedBeforeAnyRender) {
  const std::vector<std::string> names = WriteInputs(2);
  const std::string a = Quoted("in/" + names[0]), b = Quoted("in/" + names[1]);
  const std::string out = " --out-dir " + Quoted("out");
  struct Case {
    std::string args, message;
  };
  for (const Case& c : {
           // Naming one input twice gives two outputs called take0.wav, and a fixed --out-name
           // does the same to two different inputs.
           Case{a + " " + a + out, "would both write '" + Path("out/" + names[0]) + "'"},
           Case{a + " " + b + out + " --out-name x.wav", "would both write '" + Path("out/x.wav")},
           Case{a + " -" + out, "the standard input (-) has no name to name an output after"},
           Case{a + out + " --plot " + Quoted("p.png"), "--plot draws the picture of one render"},
           Case{a + out + " --out-name '{stem}/x.wav'",
                "--out-name {stem}/x.wav: 'take0/x.wav' "
                "is no file name"},
           Case{a + out + " --out-name '{stem}.mp4'", "the extension .mp4 names no container"},
           Case{a + " --out-dir " + Quoted("in"), "is the input itself"},
           Case{a + out + " -j 0", "--jobs: 0 is out of range (1 to 256)"},
           Case{out, "--out-dir " + Path("out") + ": no input given"},
           Case{a + " " + Quoted("o.wav") + " --out-name x.wav",
                "--out-name names the outputs of "
                "--out-dir"},
           Case{a + " " + b + " " + Quoted("o.wav"), "--out-dir DIR renders several inputs"},
       }) {
    const Outcome run = Quillmoor("render " + c.args);
    EXPECT_EQ(run.status, 2) << c.args;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.args;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Only the inputs' folder may exist: a refused batch has not even created its output folder,
    // nor o.wav or p.png.
    EXPECT_THAT(Entries(dir), testing::ElementsAre("in")) << c.args;
  }
}

// The manual's recipe for several machines, run as it stands on this one alone: each output
// has the bytes of a render of its input alone.
TEST_F(Batch, TheManualsParallelRecipeOnThisMachine) {
  // Without the tool the test fails instead of being skipped, and says how to get it.
  ASSERT_EQ(std::system("command -v parallel >/dev/null"), 0)
      << "GNU parallel is missing (scripts/setup --tests installs it)";
  std::string recipe;
  {
    std::istringstream readme(Slurp(std::string(QUILLMOOR_DOCS) + "/command.md"));
    bool in_recipe = false;
    for (std::string line; std::getline(readme, line);) {
      // The four leading spaces are part of the match, so a mention of the command in running text
      // does not start the recipe. It goes on for as long as lines end in a backslash.
      if (line.find("    parallel --sshlogin ") == 0) in_recipe = true;
      if (!in_recipe) continue;
      const bool continued = !line.empty() && line.back() == '\\';
      recipe += line.substr(line.find_first_not_of(' '), continued ? line.size() - 1 : line.npos);
      if (!continued) break;
    }
  }
  ASSERT_THAT(recipe, testing::StartsWith("parallel --sshlogin "))
      << "no recipe in docs/command.md";
  // This machine alone.
  const auto logins = recipe.find(' ', std::string("parallel --sshlogin ").size());
  const std::string local = "parallel --sshlogin :" + recipe.substr(logins);
  const auto options_at = recipe.find("--out-dir echoed ");
  const auto options_end = recipe.find(" ::: ");
  ASSERT_NE(options_at, std::string::npos) << recipe;
  ASSERT_NE(options_end, std::string::npos) << recipe;
  // 17 is the length of "--out-dir echoed ". What lies between it and " ::: " are the recipe's
  // render options, reused below so that the single renders have the same settings.
  const std::string options = recipe.substr(options_at + 17, options_end - options_at - 17);

  std::system(("mkdir '" + Path("takes") + "'").c_str());
  for (int i = 0; i < 5; ++i) {
    WriteWav(Path("takes/take" + std::to_string(i) + ".wav"), 8000, 1 + i % 2,
             TestSignal(3000 * (1 + i % 2), 60 + i));
  }
  // The folder of the command under test goes first in PATH, so a recipe that calls it by bare
  // name gets this build and not an installed one.
  const std::string bin =
      std::string(QUILLMOOR_CLI).substr(0, std::string(QUILLMOOR_CLI).rfind('/'));
  // Runs inside the test's folder, because the recipe's relative names, such as "echoed", must
  // land there. What it prints is kept in a file and shown if it fails.
  const std::string command = "cd '" + dir + "' && PATH='" + bin + "':\"$PATH\" " + local +
                              " </dev/null >'" + Path("parallel.out") + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << local << "\n" << Slurp(Path("parallel.out"));
  for (int i = 0; i < 5; ++i) {
    const std::string name = "take" + std::to_string(i) + ".wav";
    const Outcome alone =
        Quillmoor("render '" + Path("takes/" + name) + "' '" + Path("alone.wav") + "' " + options);
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(Slurp(Path("echoed/" + name)) == Slurp(Path("alone.wav"))) << name;
  }
}

}  // namespace
}  // namespace quillmoor::test
