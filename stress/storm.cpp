/*
 * Turns draws from one random generator into calls on pooled rigs. Run picks a slot, then a row of
 * kKinds, whose member pointer leads to a thin step that passes the work to Moves or the Rig.
 * Steps take the slot by reference, so one can replace its rig.
 */
#include "stress/storm.h"

#include <cstdio>

#include "stress/echo_check.h"
#include "stress/values.h"

namespace quillmoor::hostile {

// Bounds are cumulative and must ascend: a draw of 0.80 passes 0.62 and 0.77 and lands on
// Dispatch, whose share is 6%.
const Storm::Kind Storm::kKinds[] = {
    {0.62, &Storm::Block},        {0.77, &Storm::Event},         {0.83, &Storm::Dispatch},
    {0.89, &Storm::Reopen},       {0.93, &Storm::NewSampleRate}, {0.95, &Storm::NewInstance},
    {1.0, &Storm::BadValueBurst},
};

void Storm::Run(int64_t steps, std::chrono::steady_clock::time_point deadline) {
  for (int i = 0; i < 16; ++i) m_pool.push_back(PoolRig());
  for (int64_t step = 0; step < steps; ++step) {
    // Reads the clock only every 64th step, so up to 64 steps can start past the deadline.
    if ((step & 63) == 0 && std::chrono::steady_clock::now() > deadline) {
      std::printf("stress: note: the time budget ended the storm after %lld of %lld steps\n",
                  static_cast<long long>(step), static_cast<long long>(steps));
      break;
    }
    Slot& rig = m_pool[m_random.Below(static_cast<uint32_t>(m_pool.size()))];
    const double what = m_random.Unit();
    for (const Kind& kind : kKinds) {
      if (what < kind.below) {
        (this->*kind.step)(rig);
        break;
      }
    }
  }
  for (Slot& rig : m_pool) {
    rig->Open();
    CheckEcho(*rig, "open at the end of the storm");
  }
}

Storm::Slot Storm::PoolRig() {
  const int32_t pin_counts[] = {0, 5, 13, 1000};
  auto rig = m_moves.NewRig(m_random.Pick(kPoolRates), 65536 + 512, m_random.Chance(0.9),
                            m_random.Chance(0.1) ? pin_counts[m_random.Below(4)] : -1);
  // About one rig in ten joins unopened, so steps also hit the module before its first open.
  if (m_random.Chance(0.9)) rig->Open();
  return rig;
}

void Storm::Block(Slot& rig) {
  m_moves.Block(*rig, 0.03);
}

void Storm::Event(Slot& rig) {
  m_moves.Event(*rig);
}

void Storm::Dispatch(Slot& rig) {
  m_moves.Dispatch(*rig);
}

void Storm::Reopen(Slot& rig) {
  rig->Open();
  if (m_random.Chance(0.5)) CheckEcho(*rig, "open in the storm");
}

void Storm::NewSampleRate(Slot& rig) {
  rig->SetSampleRate(m_random.Pick(kPoolRates));
}

void Storm::NewInstance(Slot& rig) {
  // The new rig is built before the assignment destroys the old one, so both briefly coexist.
  rig = PoolRig();
}

void Storm::BadValueBurst(Slot& rig) {
  // A fresh open after a storm of bad values must bring back clean output.
  for (int i = 0; i < 4; ++i) m_moves.Block(*rig, 1.0);
  for (int i = 0; i < 4; ++i) m_moves.Event(*rig);
  rig->Open();
  CheckEcho(*rig, "open after a storm of bad values");
}

}  // namespace quillmoor::hostile
