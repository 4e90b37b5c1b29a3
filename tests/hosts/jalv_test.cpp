// The plugin in jalv, a JACK host, on a JACK server that the test starts (the dummy driver, no
// sound card) and stops by its process id. The test is the transport's timebase master and
// plays clicks into jalv while it records jalv's outputs: in the BPM time mode the echo of each
// click follows the master's tempo. A smoke test of a live host: it checks where the echoes
// land, not every bit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/transport.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lv2/ports.h"
#include "tests/tool_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUri = quillmoor::lv2::kPluginUri;
constexpr int kRate = 48000;

// A program started by the test, with its output in a log file and its standard input a pipe
// the test writes to. Stopped by its own process id.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log) : m_log(log) {
    int in[2];
    if (pipe(in) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], STDIN_FILENO);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      close(in[0]);
      close(in[1]);
      close(out);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    m_stdin = in[1];
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return m_pid > 0; }
  bool Running() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == 0) return true;
    m_pid = -1;
    return false;
  }
  void Write(const std::string& text) {
    if (m_stdin < 0) return;
    EXPECT_EQ(write(m_stdin, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // SIGTERM, and SIGKILL if it has not exited after five seconds.
  void Stop() {
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 500 && Running(); ++i) std::this_thread::sleep_for(10ms);
    if (Running()) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
  }
  std::string Log() const {
    std::ifstream in(m_log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  std::string m_log;
};

bool WaitFor(const auto& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Asks jalv for the plugin's control outputs until it shows `shown` (the "Delay" in use), so that
// a click is played only once a tempo or a preset has reached the plugin, however busy the
// machine is.
bool PluginShows(Child& jalv, const std::string& shown) {
  const size_t from = jalv.Log().size();
  return WaitFor(
      [&] {
        jalv.Write("monitors\n");
        std::this_thread::sleep_for(100ms);
        return jalv.Log().find(shown, from) != std::string::npos;
      },
      20s);
}

// The test's side of the JACK graph: one client plays clicks into the plugin and is the
// transport's timebase master, another records the plugin's outputs. Two clients, so the graph
// runs player, jalv, recorder in one cycle without a loop.
class Rig {
 public:
  static constexpr int64_t kFrames = 2 * kRate;  // recorded after each click

  // Client names carry the process id: JACK names a client's socket after the client alone, so
  // two tests at once on two servers would otherwise collide.
  explicit Rig(const std::string& server) {
    const std::string player = "quillmoor-player-" + std::to_string(getpid());
    const std::string recorder = "quillmoor-recorder-" + std::to_string(getpid());
    // Quiet while the server starts: each failed attempt prints three lines.
    jack_set_error_function([](const char*) {});
    const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
    WaitFor(
        [&] {
          m_player = jack_client_open(player.c_str(), options, nullptr, server.c_str());
          return m_player != nullptr;
        },
        10s);
    if (m_player == nullptr) return;
    m_recorder = jack_client_open(recorder.c_str(), options, nullptr, server.c_str());
    if (m_recorder == nullptr) return;
    m_click = jack_port_register(m_player, "click", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    m_left = jack_port_register(m_recorder, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_right = jack_port_register(m_recorder, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_recorded.assign(static_cast<size_t>(2 * kFrames), 0.0f);
    jack_set_process_callback(m_player, &Rig::Play, this);
    jack_set_process_callback(m_recorder, &Rig::Record, this);
    jack_set_timebase_callback(m_player, 0, &Rig::Timebase, this);
    m_ready = jack_activate(m_player) == 0 && jack_activate(m_recorder) == 0;
    if (m_ready) jack_transport_start(m_player);
  }
  ~Rig() {
    if (m_recorder != nullptr) jack_client_close(m_recorder);
    if (m_player != nullptr) jack_client_close(m_player);
  }

  bool Ready() const { return m_ready; }
  bool Connect(const std::string& from, const std::string& to) {
    return jack_connect(m_player, from.c_str(), to.c_str()) == 0;
  }
  bool HasPort(const std::string& name) { return jack_port_by_name(m_player, name.c_str()); }
  std::string Click() const { return jack_port_name(m_click); }
  std::string Left() const { return jack_port_name(m_left); }
  std::string Right() const { return jack_port_name(m_right); }

  void SetTempo(double bpm) { m_bpm = bpm; }
  // Plays one click and records the next kFrames frames of both outputs.
  std::vector<float> ClickAndRecord() {
    m_recording = 0;
    m_click_pending = true;
    EXPECT_TRUE(WaitFor([&] { return m_recording.load() >= kFrames; }, 10s));
    return m_recorded;
  }
  // Records kFrames frames until what is left of earlier clicks has died away (below 0.001), so
  // that a click's first echo (about 0.013 at the test's settings) is the first sound after it.
  bool WaitForQuiet() {
    for (int i = 0; i < 10; ++i) {
      m_recording = -1;  // the recorder starts with the next cycle
      EXPECT_TRUE(WaitFor([&] { return m_recording.load() >= kFrames; }, 10s));
      float loudest = 0.0f;
      for (float sample : m_recorded) loudest = std::max(loudest, std::fabs(sample));
      if (loudest < 1e-3f) return true;
    }
    return false;
  }

 private:
  static int Play(jack_nframes_t frames, void* self) {
    auto& rig = *static_cast<Rig*>(self);
    auto* out = static_cast<float*>(jack_port_get_buffer(rig.m_click, frames));
    std::fill(out, out + frames, 0.0f);
    if (rig.m_click_pending.exchange(false)) {
      out[0] = 0.5f;
      rig.m_recording = -1;  // the recorder starts with this cycle
    }
    return 0;
  }
  static int Record(jack_nframes_t frames, void* self) {
    auto& rig = *static_cast<Rig*>(self);
    int64_t at = rig.m_recording.load();
    if (at == -1) at = 0;
    if (at < 0 || at >= kFrames) return 0;
    const auto* left = static_cast<const float*>(jack_port_get_buffer(rig.m_left, frames));
    const auto* right = static_cast<const float*>(jack_port_get_buffer(rig.m_right, frames));
    for (jack_nframes_t i = 0; i < frames && at < kFrames; ++i, ++at) {
      rig.m_recorded[static_cast<size_t>(2 * at)] = left[i];
      rig.m_recorded[static_cast<size_t>(2 * at + 1)] = right[i];
    }
    rig.m_recording = at;
    return 0;
  }
  // The bar, beat and tempo of every cycle, at 4/4.
  static void Timebase(jack_transport_state_t, jack_nframes_t, jack_position_t* position, int,
                       void* self) {
    const double bpm = static_cast<Rig*>(self)->m_bpm.load();
    const double beats = static_cast<double>(position->frame) / position->frame_rate * bpm / 60.0;
    position->valid = static_cast<jack_position_bits_t>(position->valid | JackPositionBBT);
    position->beats_per_minute = bpm;
    position->beats_per_bar = 4;
    position->beat_type = 4;
    position->ticks_per_beat = 1920;
    position->bar = static_cast<int32_t>(beats / 4) + 1;
    position->beat = static_cast<int32_t>(std::fmod(beats, 4.0)) + 1;
    position->tick = static_cast<int32_t>(std::fmod(beats, 1.0) * 1920);
    position->bar_start_tick = 0;
  }

  jack_client_t* m_player = nullptr;
  jack_client_t* m_recorder = nullptr;
  jack_port_t* m_click = nullptr;
  jack_port_t* m_left = nullptr;
  jack_port_t* m_right = nullptr;
  bool m_ready = false;
  std::atomic<double> m_bpm{100.0};
  std::atomic<bool> m_click_pending{false};
  std::atomic<int64_t> m_recording{kFrames};  // frames recorded; -1: starting
  std::vector<float> m_recorded;              // interleaved left, right
};

// Frame of the first sample of the left channel whose magnitude exceeds `level`, from `from`.
int64_t FirstAbove(const std::vector<float>& recorded, int64_t from, float level) {
  for (int64_t f = from; 2 * f < static_cast<int64_t>(recorded.size()); ++f) {
    if (std::fabs(recorded[static_cast<size_t>(2 * f)]) > level) return f;
  }
  return -1;
}

TEST(Jalv, BpmEchoesFollowTheJackTransportMaster) {
  quillmoor::test::ScratchDir dir;
  const std::string server = "quillmoor-test-" + std::to_string(getpid());
  setenv("JACK_NO_START_SERVER", "1", 1);
  setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
  setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
  Child jackd({"jackd", "--no-realtime", "--name", server, "-d", "dummy", "-r",
               std::to_string(kRate), "-p", "512"},
              dir / "jackd.log");
  ASSERT_TRUE(jackd.Started());
  auto rig = std::make_unique<Rig>(server);
  ASSERT_TRUE(rig->Ready()) << jackd.Log();

  // Dry 1: each click is in the recording too, so an echo is measured from its click.
  const std::string jalv_name = "quillmoor-jalv-" + std::to_string(getpid());
  // Line-buffered: jalv's buffered output is lost when it is stopped. Its console command
  // `monitors` prints the control outputs ("Delay").
  Child jalv({"stdbuf", "-oL", "jalv", "-x", "-n", jalv_name, "-c", "time_mode=1", "-c",
              "d_time=1.375", "-c", "dry=1", "-c", "f_back=5", kUri},
             dir / "jalv.log");
  const std::string name = jalv_name + ":";
  ASSERT_TRUE(WaitFor([&] { return rig->HasPort(name + "out_right") || !jalv.Running(); }, 10s))
      << jalv.Log();
  ASSERT_TRUE(jalv.Running()) << jalv.Log();
  // Ports of a client that is not active yet refuse connections.
  ASSERT_TRUE(WaitFor([&] { return rig->Connect(rig->Click(), name + "input"); }, 10s));
  ASSERT_TRUE(rig->Connect(name + "out_left", rig->Left()));
  ASSERT_TRUE(rig->Connect(name + "out_right", rig->Right()));

  // A quarter note: 0.6 s at 100 BPM, 0.5 s at 120 BPM; without a tempo the same D.Time would
  // be 1.375 s.
  // The plugin's "Delay" output shows the delay in use: the quarter note at each tempo.
  for (const auto& [bpm, echo, shown] : {std::tuple{100.0, 28800, "delay = 0.600000"},
                                         std::tuple{120.0, 24000, "delay = 0.500000"}}) {
    SCOPED_TRACE(bpm);
    rig->SetTempo(bpm);
    ASSERT_TRUE(PluginShows(jalv, shown)) << jalv.Log();
    ASSERT_TRUE(rig->WaitForQuiet()) << "the echoes of the earlier click did not die away";
    const std::vector<float> recorded = rig->ClickAndRecord();
    // The click passes the plugin in the cycle it is played in.
    ASSERT_EQ(FirstAbove(recorded, 0, 0.25f), 0) << "the click is not where it was played";
    EXPECT_EQ(recorded[1], recorded[0]);
    EXPECT_EQ(FirstAbove(recorded, 1, 0.01f), echo) << jalv.Log();
  }

  // A preset applied through jalv's console: "Wet only", the defaults (a second in the seconds
  // time mode) without the dry signal. What is left of the earlier echoes stays far below the
  // new echo.
  jalv.Write(std::string("preset ") + kUri + "/presets/wet-only\n");
  ASSERT_TRUE(PluginShows(jalv, "delay = 1.000000")) << jalv.Log();
  const std::vector<float> recorded = rig->ClickAndRecord();
  EXPECT_EQ(FirstAbove(recorded, 0, 0.03f), kRate) << jalv.Log();

  rig.reset();
  jalv.Stop();
  jackd.Stop();
}

}  // namespace
