// The demo's settings: the single list of the settings the demo renders. Each is a set of
// NAME=VALUE changes from the defaults, in the syntax of `quillmoor render --at` (the option
// names, host units, list items by name, and `tempo` in BPM). Other front ends (presets of
// plugin formats) are made from this table too: `quillmoor demo --list-settings` prints it with
// every setting resolved.
#pragma once

namespace quillmoor::cli {

struct DemoSetting {
  const char* name;      // file stem of the demo's WAV and PNG
  const char* title;     // what it shows
  const char* settings;  // NAME=VALUE pairs separated by spaces; unnamed settings: defaults
};

inline constexpr DemoSetting kDemoSettings[] = {
    {"mono-echoes", "Mono echoes at the default settings", ""},
    {"ping-pong-dotted-eighth", "Ping-Pong echoes, a dotted eighth at 120 BPM",
     "delay-mode=ping-pong time-mode=bpm note=1/8-dotted feedback=6 tempo=120"},
    {"panner-sweep", "Panner: the echoes sweep between the outputs",
     "delay-mode=panner time=0.6 feedback=7"},
    {"reverse", "Reverse: the line is played back and forth",
     "delay-type=reverse time=1.2 feedback=4"},
    {"resonant-overdrive", "Resonant low-pass and overdrive in the feedback path",
     "time=0.25 feedback=4 cutoff=2 resonance=9 overdrive=3"},
};

}  // namespace quillmoor::cli
