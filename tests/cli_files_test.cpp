// The quillmoor command's files: streamed and truncated inputs, output containers chosen by
// name, the same bytes for the same render, outputs past 4 GiB, inputs with NaN samples, the
// outputs it refuses to replace and the ones it writes through, every write checked, sample
// rates kept, and the temporary output removed by every ending signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli_fixture.h"

namespace quillmoor::test {
using testing::HasSubstr;

namespace {

// A file size limit for commands that, when faulty, would write gigabytes: the shell's ulimit
// (in 512- or 1024-byte blocks, either way far above what a right render writes here).
const std::string kSizeLimit = "ulimit -f 40000;";

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v);
  out += static_cast<char>(v >> 8);
}

// A mono float WAV written by hand, its data chunk claiming `data_size` bytes whatever it holds
// (a streaming writer's placeholder, or a promise the file breaks); a data size of 0 comes with
// a RIFF size of 0, as some streaming writers leave both.
std::string RawWav(int rate, const std::vector<float>& samples, uint32_t data_size) {
  std::string out = "RIFF";
  Put32(out, data_size == 0 ? 0 : data_size + 38);
  out += "WAVEfmt ";
  Put32(out, 18);
  Put16(out, 3);
  Put16(out, 1);
  Put32(out, static_cast<uint32_t>(rate));
  Put32(out, static_cast<uint32_t>(rate) * 4);
  Put16(out, 4);
  Put16(out, 32);
  Put16(out, 0);
  out += "data";
  Put32(out, data_size);
  out.append(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
  return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

SF_INFO InfoOf(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f != nullptr) sf_close(f);
  return info;
}

TEST_F(Cli, StreamedInputIsReadUntilItEnds) {
  // A placeholder length in the header, as a writer into a pipe leaves it; the honest file is
  // the reference.
  const std::vector<float> input = TestSignal(3000, 21);
  WriteFile(Path("stream.wav"), RawWav(8000, input, 0x7ffff000));
  WriteFile(Path("zero.wav"), RawWav(8000, input, 0));
  WriteWav(Path("honest.wav"), 8000, 1, input);
  const std::string common = " --tail 0.25 --time 0.05";
  ASSERT_EQ(
      Quillmoor("render '" + Path("honest.wav") + "' '" + Path("want.wav") + "'" + common).status,
      0);
  const Audio want = ReadWav(Path("want.wav"));
  ASSERT_EQ(want.frames, 5000);
  struct Case {
    const char* name;
    std::string before, in;
  };
  // Sizes of 0 on a stream say "unknown" too.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  for (const Case& c :
       {Case{"pipe", "cat '" + Path("stream.wav") + "' |", "-"},
        Case{"redirected file", "", "- <'" + Path("stream.wav") + "'"},
        Case{"regular file", "", "'" + Path("stream.wav") + "'"},
        Case{"sizes of 0 in a pipe", "cat '" + Path("zero.wav") + "' |", "-"},
        Case{"sizes of 0 in a FIFO",
             "(timeout 20 cat 2>/dev/null '" + Path("zero.wav") + "' >'" + Path("fifo") + "' &);",
             "'" + Path("fifo") + "'"}}) {
    const Outcome run =
        Quillmoor("render " + c.in + " '" + Path("out.wav") + "'" + common, kSizeLimit + c.before);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, "") << c.name;  // a placeholder is no broken promise
    ExpectSameBits(ReadWav(Path("out.wav")).samples, want.samples, c.name);
  }
}

TEST_F(Cli, WavFileSizesThatHoldNoFrameAreReadPastWithAWarning) {
  // A data size of 0 (with a RIFF size of 0 too) or of less than a frame, before 3000 frames: a
  // file is read to its end, as a stream is, and the warning names the size.
  const std::vector<float> input = TestSignal(3000, 22);
  WriteWav(Path("honest.wav"), 8000, 1, input);
  ASSERT_EQ(
      Quillmoor("render '" + Path("honest.wav") + "' '" + Path("want.wav") + "' --tail 0").status,
      0);
  const Audio want = ReadWav(Path("want.wav"));
  for (const uint32_t size : {0u, 3u}) {
    const std::string name = Path("size" + std::to_string(size) + ".wav");
    WriteFile(name, RawWav(8000, input, size));
    for (const std::string& in : {"'" + name + "'", "- <'" + name + "'"}) {
      const Outcome run = Quillmoor("render " + in + " '" + Path("out.wav") + "' --tail 0");
      ASSERT_EQ(run.status, 0) << in << ": " << run.err;
      EXPECT_THAT(run.err,
                  HasSubstr("its header gives its audio a size of " + std::to_string(size) +
                            " bytes, less than a frame; read to the end of the file "
                            "instead: 0.375 s"))
          << in;
      ExpectSameBits(ReadWav(Path("out.wav")).samples, want.samples, in);
    }
    // Through a pipe the same bytes are a stream's, whose sizes say nothing.
    const Outcome piped =
        Quillmoor("render - '" + Path("out.wav") + "' --tail 0", "cat '" + name + "' |");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    ExpectSameBits(ReadWav(Path("out.wav")).samples, want.samples, "piped");
  }
}

TEST_F(Cli, TruncatedInputIsRenderedWithAWarning) {
  // The header promises 4000 frames (0.5 s); the file holds 3000.
  WriteFile(Path("cut.wav"), RawWav(8000, TestSignal(3000, 2), 4000 * 4));
  const Outcome run =
      Quillmoor("render '" + Path("cut.wav") + "' '" + Path("out.wav") + "' --tail 0");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadWav(Path("out.wav")).frames, 3000);
  EXPECT_THAT(run.err, HasSubstr("warning: '" + Path("cut.wav") +
                                 "' ends early: its header promises 0.500 s, the file holds "
                                 "0.375 s"));

  // Every container with sizes in its header: 2 s of stereo written whole, then cut to the
  // first 60 % of its bytes. The promise is the written length, whatever the coding.
  // (IMA ADPCM codes whole blocks of 505 frames: 2.02 s.)
  struct Case {
    const char* name;
    int format;
    const char* promised;
  };
  for (const Case& c : {Case{"cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "2.000"},
                        Case{"cut.au", SF_FORMAT_AU | SF_FORMAT_PCM_24, "2.000"},
                        Case{"cut.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, "2.000"},
                        Case{"cut.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, "2.000"},
                        Case{"cut-adpcm.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, "2.000"},
                        Case{"cut-ima.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, "2.020"}}) {
    const std::string whole = Path(std::string("whole-") + c.name);
    WriteAs(whole, c.format, 8000, 2, TestSignal(2 * 16000, 5));
    const std::string bytes = Slurp(whole);
    WriteFile(Path(c.name), bytes.substr(0, bytes.size() * 6 / 10));
    const Outcome cut =
        Quillmoor("render '" + Path(c.name) + "' '" + Path("out.wav") + "' --tail 0");
    ASSERT_EQ(cut.status, 0) << c.name << ": " << cut.err;
    EXPECT_THAT(cut.err, HasSubstr("' ends early: its header promises " + std::string(c.promised) +
                                   " s, the file holds 1."))
        << c.name;
    // A whole file promises nothing it does not hold.
    const Outcome full = Quillmoor("render '" + whole + "' '" + Path("out.wav") + "' --tail 0");
    ASSERT_EQ(full.status, 0) << c.name << ": " << full.err;
    EXPECT_EQ(full.err, "") << c.name;
  }

  // An Ogg file names no length; cut short, its last page is missing.
  WriteAs(Path("whole.ogg"), SF_FORMAT_OGG | SF_FORMAT_VORBIS, 8000, 2, TestSignal(2 * 16000, 5));
  const std::string ogg = Slurp(Path("whole.ogg"));
  WriteFile(Path("cut.ogg"), ogg.substr(0, ogg.size() * 6 / 10));
  const Outcome cut =
      Quillmoor("render '" + Path("cut.ogg") + "' '" + Path("out.wav") + "' --tail 0");
  ASSERT_EQ(cut.status, 0) << cut.err;
  EXPECT_THAT(cut.err, HasSubstr("warning: '" + Path("cut.ogg") +
                                 "' ends early: its last Ogg page is missing or cut short, the "
                                 "file holds "));
  const int64_t held = ReadWav(Path("out.wav")).frames;
  EXPECT_GT(held, 0);
  EXPECT_LT(held, 16000);
  const Outcome full =
      Quillmoor("render '" + Path("whole.ogg") + "' '" + Path("out.wav") + "' --tail 0");
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.err, "");
}

TEST_F(Cli, OutputContainerFollowsTheNameAndTheSameRenderGivesTheSameBytes) {
  WriteWav(Path("in.wav"), 8000, 1, TestSignal(2000, 4));
  struct Case {
    const char* name;
    std::string format;  // --format, or empty
    int major, subtype;
  };
  const std::vector<Case> cases = {
      {"out.wav", "", SF_FORMAT_WAV, SF_FORMAT_FLOAT},
      {"out16.wav", "pcm16", SF_FORMAT_WAV, SF_FORMAT_PCM_16},
      {"out.flac", "", SF_FORMAT_FLAC, SF_FORMAT_PCM_24},
      {"out16.flac", "pcm16", SF_FORMAT_FLAC, SF_FORMAT_PCM_16},
      {"out.aiff", "", SF_FORMAT_AIFF, SF_FORMAT_FLOAT},
      {"OUT.AIF", "pcm24", SF_FORMAT_AIFF, SF_FORMAT_PCM_24},
      {"out.ogg", "", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
      {"out.w64", "", SF_FORMAT_W64, SF_FORMAT_FLOAT},
      {"out.rf64", "", SF_FORMAT_RF64, SF_FORMAT_FLOAT},
  };
  const auto render_all = [&](const std::string& prefix) {
    for (const Case& c : cases) {
      const std::string option = c.format.empty() ? "" : " --format " + c.format;
      const Outcome run = Quillmoor("render '" + Path("in.wav") + "' '" + Path(prefix + c.name) +
                                    "' --tail 0.1" + option);
      ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    }
  };
  render_all("");
  for (const Case& c : cases) {
    const SF_INFO info = InfoOf(Path(c.name));
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major) << c.name;
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype) << c.name;
    EXPECT_EQ(info.frames, 2800) << c.name;
  }
  // A float WAV's format chunk: 18 bytes, the last two the empty extension size; no PEAK chunk.
  const std::string wav = Slurp(Path("out.wav"));
  EXPECT_EQ(wav.substr(12, 8), std::string("fmt \x12\0\0\0", 8));
  EXPECT_EQ(wav.substr(20, 2), std::string("\x03\0", 2));
  EXPECT_EQ(wav.substr(36, 2), std::string("\0\0", 2));
  EXPECT_EQ(wav.find("PEAK"), std::string::npos);

  // Time stamps in a header count whole seconds: the second round starts in another one. (Ogg
  // streams carry a random serial number, so .ogg files differ from run to run.)
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  render_all("again-");
  for (const Case& c : cases) {
    if (c.major == SF_FORMAT_OGG) continue;
    EXPECT_TRUE(Slurp(Path(c.name)) == Slurp(Path("again-" + std::string(c.name)))) << c.name;
  }
}

TEST_F(Cli, OutputNamesAndFormatsItCannotWriteAreRefused) {
  WriteWav(Path("in.wav"), 8000, 1, TestSignal(800, 4));
  struct Case {
    std::string out, options, message;
  };
  const std::vector<Case> cases = {
      {"out.mp4", "", "the extension .mp4 names no container"},
      {"out.txt", "", "the extension .txt names no container"},
      {"out", "", "a name without an extension"},
      {"out.flac", "--format float",
       "a FLAC file ('" + Path("out.flac") + "') cannot hold 32-bit float samples"},
      {"out.ogg", "--format pcm16", "cannot hold 16-bit PCM"},
  };
  const auto before = Entries(dir);
  for (const Case& c : cases) {
    const Outcome run =
        Quillmoor("render '" + Path("in.wav") + "' '" + Path(c.out) + "' " + c.options);
    EXPECT_EQ(run.status, 2) << c.out;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.out;
    EXPECT_EQ(Entries(dir), before) << c.out;
  }
}

// Past 4 GiB of samples a WAV's 32-bit sizes wrap; the output becomes RF64 and reads back
// whole. It writes 4.3 GB, so it runs only where the disk has room to spare.
TEST_F(Cli, OutputPastFourGibibytesIsRf64) {
  struct statvfs disk {};
  ASSERT_EQ(statvfs(dir.c_str(), &disk), 0);
  if (static_cast<double>(disk.f_bavail) * disk.f_frsize < 8e9) {
    GTEST_SKIP() << "less than 8 GB free in " << dir;
  }
  WriteWav(Path("in.wav"), 192000, 1, {0.5f});
  // 1 + 2797 * 192000 frames of stereo float: 4,296,192,008 bytes of samples.
  const Outcome run = Quillmoor("render '" + Path("in.wav") + "' '" + Path("long.wav") +
                                "' --tail 2797 --block-size 8192 --volume 0");
  ASSERT_EQ(run.status, 0) << run.err;
  const SF_INFO info = InfoOf(Path("long.wav"));
  EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
  EXPECT_EQ(info.frames, 1 + int64_t{2797} * 192000);
  std::remove(Path("long.wav").c_str());
}

TEST_F(Cli, NonFiniteInputIsRefusedUnlessAllowed) {
  std::vector<float> input = TestSignal(4000, 8);
  input[1000] = std::numeric_limits<float>::quiet_NaN();
  input[1500] = std::numeric_limits<float>::infinity();
  input[3999] = -std::numeric_limits<float>::infinity();
  WriteWav(Path("nan.wav"), 8000, 1, input);
  const std::string in = "render '" + Path("nan.wav") + "' ";
  const auto before = Entries(dir);
  for (const std::string options : {"", " --format pcm16"}) {
    const Outcome refused = Quillmoor(in + "'" + Path("out.wav") + "' --tail 0.5" + options);
    const std::string& out = options;
    EXPECT_EQ(refused.status, 2) << out;
    EXPECT_THAT(refused.err, HasSubstr("'" + Path("nan.wav") +
                                       "' holds 3 NaN or infinite samples, the first at 0.125 s "
                                       "(frame 1000)"));
    EXPECT_THAT(refused.err, HasSubstr("--allow-nonfinite"));
    EXPECT_EQ(Entries(dir), before) << out;
  }
  // Rendered anyway, the echoes of a NaN are NaN: counted as such, not as clipping.
  const Outcome run = Quillmoor(in + "'" + Path("out.wav") +
                                "' --tail 0.5 --format pcm16 --allow-nonfinite --time 0.01");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, testing::ContainsRegex("out.wav: [0-9]+ samples are NaN or infinite "
                                              "\\(written as 0\\)"));
  EXPECT_THAT(run.err, testing::Not(HasSubstr("clipped")));
}

TEST_F(Cli, OutputThatIsTheInputIsRefusedUnlessForced) {
  WriteWav(Path("in.wav"), 8000, 1, TestSignal(800, 6));
  ASSERT_EQ(link(Path("in.wav").c_str(), Path("link.wav").c_str()), 0);
  ASSERT_EQ(symlink(Path("in.wav").c_str(), Path("sym.wav").c_str()), 0);
  const std::string original = Slurp(Path("in.wav"));
  for (const std::string& out :
       {Path("in.wav"), dir + "/./in.wav", Path("link.wav"), Path("sym.wav")}) {
    const Outcome run = Quillmoor("render '" + Path("in.wav") + "' '" + out + "'");
    EXPECT_EQ(run.status, 2) << out;
    EXPECT_THAT(run.err, HasSubstr("is the input itself")) << out;
    EXPECT_EQ(Slurp(Path("in.wav")), original) << out;
  }
  const Outcome forced =
      Quillmoor("render '" + Path("in.wav") + "' '" + Path("in.wav") + "' --tail 0.1 --force");
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(ReadWav(Path("in.wav")).channels, 2);
}

// The command waits on a stream that never ends, its temporary output open; each signal that
// ends it must take that file with it: every signal but those that stop, continue or are
// ignored by default (SIGKILL cannot be caught), the real-time ones included.
TEST_F(Cli, EveryEndingSignalRemovesTheTemporaryOutput) {
  const std::string header = RawWav(8000, TestSignal(100, 3), 0x7ffff000);
  std::vector<int> not_ending = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGTSTP,
                                 SIGTTIN, SIGTTOU, SIGURG,  SIGWINCH};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime keeps its own handlers for the fault signals (the command leaves a
  // handler already there as it is).
  not_ending.insert(not_ending.end(), {SIGBUS, SIGFPE, SIGSEGV});
#endif
  std::vector<int> ending;
  for (int s = 1; s <= SIGRTMAX; ++s) {
    if (std::find(not_ending.begin(), not_ending.end(), s) != not_ending.end()) continue;
    if (s > SIGSYS && s < SIGRTMIN) continue;  // kept by the C library for its threads
    ending.push_back(s);
  }
  for (int signal_number : ending) {
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const std::string out = Path("out.wav");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};  // SIGQUIT, SIGSEGV and the like would leave a core file
      setrlimit(RLIMIT_CORE, &no_core);
      // Every signal at its default and none blocked, whatever the test was started from (a
      // shell's background job ignores SIGINT and SIGQUIT, and the command leaves an ignored
      // signal ignored).
      for (int s = 1; s <= SIGRTMAX; ++s) std::signal(s, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(feed[0], STDIN_FILENO);
      close(feed[0]);
      close(feed[1]);
      execl(QUILLMOOR_CLI, QUILLMOOR_CLI, "render", "-", out.c_str(), "--tail", "0",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(feed[0]);
    ASSERT_EQ(write(feed[1], header.data(), header.size()), static_cast<ssize_t>(header.size()));
    // Until the temporary file is there.
    for (int i = 0; i < 500 && Entries(dir).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Entries(dir).size(), 1u) << strsignal(signal_number);
    kill(child, signal_number);
    int status = 0;
    waitpid(child, &status, 0);
    close(feed[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << strsignal(signal_number);
    EXPECT_THAT(Entries(dir), testing::IsEmpty()) << strsignal(signal_number);
  }
}

TEST_F(Cli, UnwritablePlotPathFailsBeforeTheRender) {
  // An hour at 192 kHz would take a while to render before the picture's turn came.
  WriteWav(Path("in.wav"), 192000, 1, TestSignal(100, 1));
  const Outcome run = Quillmoor("render '" + Path("in.wav") + "' '" + Path("out.wav") +
                                    "' --tail 3600 --plot '" + Path("no/such/dir/p.png") + "'",
                                "timeout 10");
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("cannot write '" + Path("no/such/dir/p.png") + "'"));
  EXPECT_THAT(Entries(dir), testing::ElementsAre("in.wav"));
}

TEST_F(Cli, WarningsForLoudFloatOutputAndAFullDisk) {
  std::vector<float> loud = TestSignal(4000, 5);
  for (float& v : loud) v *= 6.0f;
  WriteWav(Path("in.wav"), 8000, 1, loud);
  const Outcome run = Quillmoor("render '" + Path("in.wav") + "' '" + Path("out.wav") +
                                "' --tail 0.2 --time 0.01 --feedback 10");
  ASSERT_EQ(run.status, 0) << run.err;
  int64_t over = 0;
  for (float v : ReadWav(Path("out.wav")).samples) over += std::fabs(v) > 1.0f ? 1 : 0;
  ASSERT_GT(over, 0);
  EXPECT_THAT(run.err, HasSubstr("warning: " + Path("out.wav") + ": " + std::to_string(over) +
                                 " samples above full scale (peak +"));
}

// A file size limit stands in for a full disk (with SIGXFSZ ignored, a write past it fails
// with EFBIG), and /dev/full is a stream whose every write fails: whatever the container, the
// failure is named in one line, exit status 2, and the earlier file stays as it was.
TEST_F(Cli, EveryWriteIsCheckedInEveryFormat) {
  WriteWav(Path("in.wav"), 8000, 1, TestSignal(4000, 5));
  for (const std::string name : {"big.wav", "big.flac", "big.ogg", "big.mp3", "big.aiff", "big.au",
                                 "big.w64", "big.caf", "big.rf64"}) {
    WriteFile(Path(name), "earlier render\n");
    const Outcome full = Quillmoor(
        "render '" + Path("in.wav") + "' '" + Path(name) + "' --tail 600 --time 0.01 --feedback 9",
        "ulimit -f 64; trap '' XFSZ;");
    EXPECT_EQ(full.status, 2) << name;
    EXPECT_EQ(full.err, "quillmoor render: cannot write '" + Path(name) + "': file too large\n")
        << name;
    EXPECT_EQ(Slurp(Path(name)), "earlier render\n") << name;
    std::remove(Path(name).c_str());
    EXPECT_THAT(Entries(dir), testing::ElementsAre("in.wav")) << name;
  }
  for (const std::string type : {"wav", "flac", "ogg", "mp3", "au"}) {
    const Outcome full =
        Quillmoor("render '" + Path("in.wav") + "' /dev/full --type " + type + " --tail 60");
    EXPECT_EQ(full.status, 2) << type;
    EXPECT_EQ(full.err, "quillmoor render: cannot write '/dev/full': no space left on device\n")
        << type;
  }
}

// A real full disk: a small tmpfs, where root may mount one (skipped elsewhere).
TEST_F(Cli, AFullDiskIsNamedInEveryFormat) {
  const std::string disk = Path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  if (geteuid() != 0 ||
      std::system(("mount -t tmpfs -o size=64k tmpfs '" + disk + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no small file system to fill (mounting a tmpfs needs root)";
  }
  // 30 s of noise: even Vorbis and MP3 need far more than 64 kB for it.
  WriteWav(Path("in.wav"), 44100, 1, TestSignal(30 * 44100, 5));
  for (const std::string name : {"full.wav", "full.flac", "full.ogg", "full.mp3", "full.aiff"}) {
    const std::string out = disk + "/" + name;
    WriteFile(out, "earlier render\n");
    const Outcome full = Quillmoor("render '" + Path("in.wav") + "' '" + out + "' --tail 0");
    EXPECT_EQ(full.status, 2) << name;
    EXPECT_EQ(full.err, "quillmoor render: cannot write '" + out + "': no space left on device\n")
        << name;
    EXPECT_EQ(Slurp(out), "earlier render\n") << name;
    EXPECT_THAT(Entries(disk), testing::ElementsAre(name)) << name;
    std::remove(out.c_str());
  }
  EXPECT_EQ(std::system(("umount '" + disk + "'").c_str()), 0);
}

// An output the user has protected, or that is not theirs, is replaced only with --force, and
// then keeps its mode (and owner); a picture never replaces the input or the output.
TEST_F(Cli, OutputsThatWouldDestroyAUsersFileAreRefused) {
  WriteWav(Path("in.wav"), 8000, 1, TestSignal(800, 6));
  const std::string original = Slurp(Path("in.wav"));
  WriteFile(Path("out.wav"), "earlier render\n");
  ASSERT_EQ(symlink(Path("in.wav").c_str(), Path("in-link.wav").c_str()), 0);
  ASSERT_EQ(symlink(Path("out.wav").c_str(), Path("out-link.wav").c_str()), 0);
  const std::string in = "render '" + Path("in.wav") + "' ";
  struct Case {
    std::string args, message;
  };
  const std::vector<Case> refused = {
      {in + "'" + Path("out.wav") + "' --plot '" + Path("in.wav") + "'", "is the input"},
      {in + "'" + Path("out.wav") + "' --plot '" + Path("in-link.wav") + "'", "is the input"},
      {in + "'" + Path("out.wav") + "' --plot '" + Path("out.wav") + "'", "is the output"},
      {in + "'" + Path("out.wav") + "' --plot '" + dir + "/./out.wav'", "is the output"},
      {in + "'" + Path("out.wav") + "' --plot '" + Path("out-link.wav") + "'", "is the output"},
      {"render - '" + Path("in.wav") + "' <'" + Path("in.wav") + "'", "is the input itself"},
  };
  for (const Case& c : refused) {
    const Outcome run = Quillmoor(c.args);
    EXPECT_EQ(run.status, 2) << c.args;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.args;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(Slurp(Path("in.wav")), original) << c.args;
    EXPECT_EQ(Slurp(Path("out.wav")), "earlier render\n") << c.args;
    EXPECT_THAT(Entries(dir),
                testing::ElementsAre("in-link.wav", "in.wav", "out-link.wav", "out.wav"))
        << c.args;
  }

  struct Protected {
    std::string name;
    mode_t mode;
    bool other_user;
    const char* message;  // null: replaced without --force
  };
  const bool root = geteuid() == 0;  // only root can give a file to another user
  for (const Protected& p :
       {Protected{"read-only.wav", 0444, false, "is write-protected (mode 0444)"},
        Protected{"private.wav", 0600, false, nullptr},
        Protected{"group.wav", 0664, false, nullptr},
        Protected{"theirs.wav", 0644, true, "belongs to another user"}}) {
    if (p.other_user && !root) continue;
    const std::string out = Path(p.name);
    WriteFile(out, "earlier render\n");
    ASSERT_EQ(chmod(out.c_str(), p.mode), 0);
    if (p.other_user) {
      ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    }
    const std::string render = in + "'" + out + "' --tail 0.1";
    if (p.message != nullptr) {
      const Outcome run = Quillmoor(render);
      EXPECT_EQ(run.status, 2) << p.name;
      EXPECT_THAT(run.err, HasSubstr("'" + out + "' " + p.message + "; --force replaces it"));
      EXPECT_EQ(Slurp(out), "earlier render\n") << p.name;
    }
    const Outcome replaced = Quillmoor(render + (p.message != nullptr ? " --force" : ""));
    ASSERT_EQ(replaced.status, 0) << p.name << ": " << replaced.err;
    EXPECT_EQ(ReadWav(out).channels, 2) << p.name;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, p.mode) << p.name;
    if (p.other_user) {
      EXPECT_EQ(st.st_uid, 65534u) << p.name;
    }
  }
}

// A symbolic link is written through (the link stays, its file is replaced); a FIFO is written
// as a stream; a name of 255 bytes, the longest a folder takes, works with its temporary name.
TEST_F(Cli, LinksFifosAndLongNamesAreWrittenThrough) {
  WriteWav(Path("in.wav"), 8000, 1, TestSignal(800, 6));
  const std::string in = "render '" + Path("in.wav") + "' ";
  ASSERT_EQ(Quillmoor(in + "'" + Path("want.wav") + "' --tail 0.1").status, 0);
  const std::string want = Slurp(Path("want.wav"));

  ASSERT_EQ(symlink("target.wav", Path("link.wav").c_str()), 0);
  const Outcome dangling = Quillmoor(in + "'" + Path("link.wav") + "' --tail 0.1");
  EXPECT_EQ(dangling.status, 2);
  EXPECT_THAT(dangling.err, HasSubstr("is a symbolic link to 'target.wav', which does not exist"));
  WriteFile(Path("target.wav"), "earlier render\n");
  ASSERT_EQ(Quillmoor(in + "'" + Path("link.wav") + "' --tail 0.1").status, 0);
  struct stat st {};
  ASSERT_EQ(lstat(Path("link.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(Slurp(Path("target.wav")) == want);

  ASSERT_EQ(mkfifo(Path("fifo.wav").c_str(), 0600), 0);
  const Outcome fifo = Quillmoor(in + "'" + Path("fifo.wav") + "' --tail 0.1",
                                 "(timeout 20 cat 2>/dev/null '" + Path("fifo.wav") + "' >'" +
                                     Path("from-fifo.wav") + "' &);");
  ASSERT_EQ(fifo.status, 0) << fifo.err;
  ASSERT_EQ(lstat(Path("fifo.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  for (int i = 0; i < 200 && Slurp(Path("from-fifo.wav")).size() < 80; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ExpectSameBits(ReadWav(Path("from-fifo.wav")).samples, ReadWav(Path("want.wav")).samples,
                 "through the FIFO");

  const std::string long_name = Path(std::string(251, 'n') + ".wav");
  const Outcome longest = Quillmoor(in + "'" + long_name + "' --tail 0.1");
  ASSERT_EQ(longest.status, 0) << longest.err;
  EXPECT_TRUE(Slurp(long_name) == want);
}

// The rate is the integer the input gives, in the output and the report; a container that
// would store another rate is refused before anything is written.
TEST_F(Cli, SampleRatesAreKeptOrRefused) {
  for (const int rate : {16777217, 2147483647}) {
    const std::string name = Path(std::to_string(rate) + ".wav");
    WriteWav(name, rate, 1, TestSignal(100, 1));
    const Outcome run = Quillmoor("render '" + name + "' '" + Path("out.wav") + "' --tail 0");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("stereo, " + std::to_string(rate) + " Hz"));
    EXPECT_EQ(InfoOf(Path("out.wav")).samplerate, rate);
  }
  // A container that would store another rate, or whose writer takes none so high.
  WriteWav(Path("in.wav"), 384000, 1, TestSignal(100, 1));
  for (const auto& [name, message] :
       {std::pair<std::string, std::string>{"out.mpc",
                                            "cannot hold a sample rate of 384000 Hz (it would "
                                            "read back as 56320 Hz)"},
        {"out.ogg", "OGG, Vorbis takes sample rates up to "}}) {
    const Outcome run = Quillmoor("render '" + Path("in.wav") + "' '" + Path(name) + "'");
    EXPECT_EQ(run.status, 2) << name;
    EXPECT_THAT(run.err, HasSubstr(message)) << name;
    EXPECT_THAT(run.err, HasSubstr("384000 Hz")) << name;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(std::ifstream(Path(name)).good()) << name;
  }

  // An AIFF's rate is an 80-bit float: one that is no rate is refused, not read as another.
  WriteAs(Path("in.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1, TestSignal(100, 1));
  const std::string aiff = Slurp(Path("in.aiff"));
  const size_t rate_at = aiff.find("COMM") + 16;
  ASSERT_LT(rate_at, aiff.size());
  for (const auto& [bytes, message] :
       {std::pair<std::string, std::string>{std::string("\x7f\xff\x80\0\0\0\0\0\0\0", 10),
                                            "its header's sample rate is infinite"},
        {std::string("\x7f\xff\xc0\0\0\0\0\0\0\0", 10), "its header's sample rate is not a number"},
        {std::string("\x40\x20\x80\0\0\0\0\0\0\0", 10),
         "its header's sample rate is 8589934592 Hz, which libsndfile reads as "}}) {
    WriteFile(Path("odd.aiff"), aiff.substr(0, rate_at) + bytes + aiff.substr(rate_at + 10));
    const Outcome run =
        Quillmoor("render '" + Path("odd.aiff") + "' '" + Path("refused.wav") + "'");
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_THAT(run.err, HasSubstr(message));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(std::ifstream(Path("refused.wav")).good()) << message;
  }
}

}  // namespace
}  // namespace quillmoor::test
