// The presets: the single list of named settings that every front end offers. Each is a set of
// NAME=VALUE changes from the defaults, in the syntax of `quillmoor render --at` (the option
// names, host units, list items by name, `tempo` in BPM and `dry` for the dry level). The demo
// renders those marked for it; the plugins offer them all. `quillmoor demo --list-settings`
// prints the demo's with every setting resolved.
#pragma once

namespace quillmoor {

struct Preset {
  const char* name;      // file stem of the demo's WAV and PNG; the last part of a preset's URI
  const char* title;     // what it shows; a plugin host's label for it
  const char* settings;  // NAME=VALUE pairs separated by spaces; unnamed settings: defaults
  bool in_demo;          // rendered by `quillmoor demo`
};

inline constexpr Preset kPresets[] = {
    {"mono-echoes", "Mono echoes at the default settings", "", true},
    {"ping-pong-dotted-eighth", "Ping-Pong echoes, a dotted eighth at 120 BPM",
     "delay-mode=ping-pong time-mode=bpm note=1/8-dotted feedback=6 tempo=120", true},
    {"panner-sweep", "Panner: the echoes sweep between the outputs",
     "delay-mode=panner time=0.6 feedback=7", true},
    {"reverse", "Reverse: the line is played back and forth",
     "delay-type=reverse time=1.2 feedback=4", true},
    {"resonant-overdrive", "Resonant low-pass and overdrive in the feedback path",
     "time=0.25 feedback=4 cutoff=2 resonance=9 overdrive=3", true},
    // On a send the track carries the dry signal already.
    {"wet-only", "Wet only (for a send)", "dry=0", false},
};

}  // namespace quillmoor
