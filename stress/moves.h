// The hostile host's moves on the module's instances: new instances, values for every pin and
// for the host's answers (some of them bad), blocks, events and dispatcher calls, each drawn from
// the run's seeded generator. The stress run's phases and its storm are made of them; every bad
// value counts in the tally.
#pragma once

#include <cstdint>
#include <memory>

#include "host/host.h"
#include "stress/random.h"
#include "stress/rig.h"

namespace quillmoor::hostile {

class Moves {
 public:
  Moves(const host::ModuleExports& exports, Random& random, Tally& tally)
      : m_exports(exports), m_random(random), m_tally(tally) {}

  // A new instance on its own rig, its sample rate sent; `pin_count` -1 answers the pins listed.
  std::unique_ptr<Rig> NewRig(float rate, int32_t length = 4096, bool callback = true,
                              int32_t pin_count = -1);

  // A value no control should see.
  float Bad();
  // Controls that keep the loop gain below the bound.
  void Sane(Rig& rig);
  // Input samples for [start, start + count): silence or noise, with a few bad values if
  // `inject`.
  void FillInput(Rig& rig, int32_t start, int32_t count, bool inject);
  // Random values for every pin and the host's answers, each bad with about the chance `bad`.
  void Scramble(Rig& rig, double bad);

  // A block of random size and start (some sizes invalid) after Scramble.
  void Block(Rig& rig, double bad);
  void Blocks(Rig& rig, int blocks);
  // An event of any type for any pin, its time stamp now and then wrong.
  void Event(Rig& rig);
  // A dispatcher call with an opcode from 2 to 200, any index and value; those below (open and
  // destroy among them) become the reported opcodes 7 and 10.
  void Dispatch(Rig& rig);

 private:
  const host::ModuleExports& m_exports;
  Random& m_random;
  Tally& m_tally;
};

}  // namespace quillmoor::hostile
