// The stress run's last phase: a seeded storm of random steps over a pool of instances, until the
// steps or the time run out. Each step picks an instance and one kind of step: a block, an event,
// a dispatcher call, a reopening, a new sample rate, a new instance in its place, or a burst of
// bad values followed by an open that must bring back clean output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "stress/moves.h"

namespace quillmoor::hostile {

class Storm {
 public:
  Storm(Moves& moves, Random& random) : m_moves(moves), m_random(random) {}

  // Runs `steps` steps, fewer if the clock passes `deadline`; then opens every instance once more
  // and checks its echo.
  void Run(int64_t steps, std::chrono::steady_clock::time_point deadline);

 private:
  using Slot = std::unique_ptr<Rig>;
  // A kind of step, taken when the step's draw falls below `below` (and not below the previous
  // kind's).
  struct Kind {
    double below;
    void (Storm::*step)(Slot& rig);
  };
  static const Kind kKinds[];

  Slot PoolRig();

  void Block(Slot& rig);
  void Event(Slot& rig);
  void Dispatch(Slot& rig);
  void Reopen(Slot& rig);
  void NewSampleRate(Slot& rig);
  void NewInstance(Slot& rig);
  void BadValueBurst(Slot& rig);

  Moves& m_moves;
  Random& m_random;
  std::vector<Slot> m_pool;
};

}  // namespace quillmoor::hostile
