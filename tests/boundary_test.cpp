// The host boundary as a host sees it: exports, identity, the record, the dispatcher, events,
// process routines and pin creation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "effect/pins.h"
#include "tests/probe_module.h"
#include "tests/support.h"

using quillmoor::host::Instance;
using quillmoor::host::ReadIdentity;
using quillmoor::test::BuiltModule;
using quillmoor::test::Opcodes;
using quillmoor::test::StderrOf;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

constexpr int32_t kFlags = 0x816;

TEST(Identity, IndexZeroFillsTextsAndKeepsUntouchedWords) {
  // The two words get different patterns, so a write to either one, or a swap of the two, would
  // show in the checks below.
  ModuleProperties p{};
  p.untouched_a = 0x11111111;
  p.untouched_b = 0x22222222;
  ASSERT_EQ(BuiltModule().get_module_properties(0, &p), 1);
  EXPECT_STREQ(p.name, "Quillmoor v2");
  EXPECT_STREQ(p.id, "Quillmoor v2 by Ferrovane");
  EXPECT_EQ(p.flags, kFlags);
  EXPECT_EQ(p.untouched_a, 0x11111111);
  EXPECT_EQ(p.untouched_b, 0x22222222);

  // The about text: identifier, web address, e-mail, separated by single line feeds.
  const std::string about = p.about;
  EXPECT_EQ(about.rfind("Quillmoor v2 by Ferrovane\n", 0), 0u);
  EXPECT_EQ(std::count(about.begin(), about.end(), '\n'), 2);
  EXPECT_EQ(about.find('\r'), std::string::npos);
  EXPECT_NE(about.back(), '\n');

  // EXPECT_EQ on char pointers compares addresses, not text. The module must therefore hand out
  // the same strings on every query rather than fresh copies.
  ModuleProperties again{};
  BuiltModule().get_module_properties(0, &again);
  EXPECT_EQ(again.name, p.name);
  EXPECT_EQ(again.id, p.id);
  EXPECT_EQ(again.about, p.about);
}

TEST(Identity, OtherIndicesWriteOnlyTheFlags) {
  for (int32_t index : {1, -1, 2, 1000}) {
    // Filling the record with 0xAB makes a stray write visible. Only the flags are patched in the
    // copy, so the memcmp of the whole record shows that nothing else changed.
    ModuleProperties p;
    std::memset(&p, 0xAB, sizeof p);
    ModuleProperties before = p;
    EXPECT_EQ(BuiltModule().get_module_properties(index, &p), 0) << index;
    EXPECT_EQ(p.flags, kFlags);
    before.flags = kFlags;
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << index;
  }
}

TEST(Creation, RecordBytesAsTheHostReadsThem) {
  int handle_target = 0;
  const auto record =
      BuiltModule().make_module(0, 1, nullptr, &handle_target);  // null callback accepted
  ASSERT_NE(record, nullptr);
  unsigned char bytes[sizeof(ModuleRecord)];
  std::memcpy(bytes, record, sizeof bytes);
  EXPECT_EQ(std::memcmp(bytes, "LPES", 4), 0);  // magic 0x5345504C, little-endian
  EXPECT_EQ(record->magic, kModuleMagic);
  EXPECT_EQ(record->version, 1);
  EXPECT_EQ(record->host_handle, &handle_target);
  EXPECT_NE(record->object, nullptr);
  EXPECT_NE(record->dispatcher, nullptr);
  EXPECT_NE(record->process, nullptr);
  EXPECT_NE(record->event, nullptr);
  for (unsigned char b : record->reserved_a) EXPECT_EQ(b, 0);
  for (unsigned char b : record->reserved_b) EXPECT_EQ(b, 0);
  // A new instance's process entry does nothing, whatever it is given.
  record->process(record->object, 0, 1 << 20);
  record->process(record->object, -5, -5);
  // The test deletes nothing itself: dispatching opcode 1 is what ends the module, so this must be
  // the last use of the record.
  EXPECT_EQ(record->dispatcher(record, 1, 0, 0, nullptr, 0.0f), 1);
}

TEST(Creation, RefusesOtherIndicesAndKinds) {
  // Each pair breaks one condition of the accepted call, index 0 with kind 1: the first two change
  // the index, the last two the kind.
  for (auto [index, kind] : {std::pair{1, 1}, {-1, 1}, {0, 0}, {0, 2}}) {
    EXPECT_EQ(BuiltModule().make_module(index, kind, nullptr, nullptr), nullptr)
        << index << "," << kind;
  }
}

TEST(Creation, TwoInstancesAreIndependent) {
  Instance a(BuiltModule()), b(BuiltModule());
  ASSERT_TRUE(a.Valid() && b.Valid());
  EXPECT_NE(a.Record(), b.Record());
  // Separate records could still point at one shared object, so the objects are compared as well.
  EXPECT_NE(a.Record()->object, b.Record()->object);
  EXPECT_THAT(a.requests, IsEmpty());  // construction sends nothing
}

TEST(Dispatcher, ResultsOfEveryOpcode) {
  // The log is shared by the tests of this program. Entries left by an earlier probe would break
  // the exact comparison at the end.
  ProbeLog().clear();
  Instance probe(ProbeExports({}));
  ProbeModule* m = ProbeOf(probe.Record());
  EXPECT_EQ(m->SampleRate(), 44100.0f);
  EXPECT_EQ(m->BlockSize(), 1024);

  // Sample rate from `opt` only, block size from `value` only.
  EXPECT_EQ(probe.Dispatch(2, 7, 99, nullptr, 48000.0f), 0);
  // The call above also carried 7 and 99. Had the module read its rate from either, or taken 99 as
  // the block size, these two checks would fail.
  EXPECT_EQ(m->SampleRate(), 48000.0f);
  EXPECT_EQ(m->BlockSize(), 1024);
  // Here 12.0 is the decoy: the block size becomes 256 and the rate must stay at 48000.
  EXPECT_EQ(probe.Dispatch(3, 7, 256, nullptr, 12.0f), 0);
  EXPECT_EQ(m->BlockSize(), 256);
  EXPECT_EQ(m->SampleRate(), 48000.0f);

  // These opcodes must change nothing. If one were treated as a rate or block size change, the
  // rate would become 3 or the block size 2, which the checks after the loop would catch.
  for (int32_t opcode : {4, 5, 9, 11, 13, 14, 200, -1}) {
    EXPECT_EQ(probe.Dispatch(opcode, 1, 2, nullptr, 3.0f), 0) << opcode;
  }
  EXPECT_EQ(m->SampleRate(), 48000.0f);
  EXPECT_EQ(m->BlockSize(), 256);
  EXPECT_THAT(probe.requests, IsEmpty());

  // Opcodes the host must never send are reported, then answered with 0.
  std::string report = StderrOf([&] { EXPECT_EQ(probe.Dispatch(7), 0); });
  EXPECT_EQ(report, "Assertion failed: false, file se_sdk2/semodule_base, line 86\n");
  report = StderrOf([&] { EXPECT_EQ(probe.Dispatch(10), 0); });
  EXPECT_EQ(report, "Assertion failed: false, file se_sdk2/semodule_base, line 100\n");

  // The close hook must run before the destructor, as the order in the log shows. From here on m
  // points to a destroyed module and must not be used.
  EXPECT_EQ(probe.Close(), 1);
  EXPECT_THAT(ProbeLog(), ElementsAre("close", "~probe"));
}

TEST(Dispatcher, TheModuleLibraryReportsForbiddenOpcodes) {
  Instance module(BuiltModule());
  EXPECT_EQ(StderrOf([&] { EXPECT_EQ(module.Dispatch(7), 0); }),
            "Assertion failed: false, file se_sdk2/semodule_base, line 86\n");
  EXPECT_EQ(StderrOf([&] { EXPECT_EQ(module.Dispatch(10), 0); }),
            "Assertion failed: false, file se_sdk2/semodule_base, line 100\n");
  // This instance was never opened, so it has no pin array. A pin status arriving now must be
  // reported and dropped, not looked up through a null m_pins.
  EXPECT_EQ(StderrOf([&] { module.SendPinStatus(quillmoor::kDelayMode, 1); }),
            "Assertion failed: m_pins != 0, file se_sdk2/semodule_base, line 118\n");
}

TEST(Dispatcher, BasePinPropertiesDescribeNothing) {
  // Uses the base class itself, with neither callback nor handle. It answers opcode 6 with 0 and
  // has to do so without touching the record, since the second call passes null.
  auto* base = new SEModule_base(nullptr, nullptr);
  PinProperties p{};
  EXPECT_EQ(base->Record()->dispatcher(base->Record(), 6, 0, 0, &p, 0.0f), 0);
  EXPECT_EQ(base->Record()->dispatcher(base->Record(), 6, 0, 0, nullptr, 0.0f), 0);
  EXPECT_EQ(base->Record()->dispatcher(base->Record(), 1, 0, 0, nullptr, 0.0f), 1);
}

TEST(ProcessFunction, NewRoutineIsInTheRecordBeforeTheHostHears) {
  Instance probe(ProbeExports({}));
  ProbeModule* m = ProbeOf(probe.Record());
  // SetProcessFunction recognises the current routine by comparing entry addresses. If both
  // routines shared one address, the later switch from a to b would look like no change and send
  // no request.
  const ProcessEntry a = &SEModule_base::ProcessEntryFor<ProbeModule, &ProbeModule::RoutineA>;
  const ProcessEntry b = &SEModule_base::ProcessEntryFor<ProbeModule, &ProbeModule::RoutineB>;
  ASSERT_NE(a, b);  // each routine has an entry of its own

  m->SetProcessFunction(a);
  ASSERT_EQ(probe.requests.size(), 1u);
  // This reference points into probe.requests, so it must not be read after a later request, which
  // may make the vector reallocate.
  const auto& r = probe.requests[0];
  EXPECT_EQ(r.opcode, 22);
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.ptr, 0);
  EXPECT_EQ(r.opt, 0.0f);
  EXPECT_EQ(probe.Record()->process, a);

  m->SetProcessFunction(a);
  EXPECT_EQ(probe.requests.size(), 1u);  // already current: no request

  // Start and count differ, so a swapped pair would show. They must reach RoutineA unchanged.
  probe.CallProcessEntry(3, 17);
  EXPECT_EQ(m->routine_calls, 1);
  EXPECT_EQ(m->last_start, 3);
  EXPECT_EQ(m->last_count, 17);

  m->SetProcessFunction(b);
  EXPECT_THAT(Opcodes(probe), ElementsAre(22, 22));
  EXPECT_EQ(probe.Record()->process, b);
}

// A host callback that reads the record while it handles request 22.
ProcessEntry g_entry_seen = nullptr;
// A plain function pointer cannot carry captured state, so what the callback saw goes into the
// global above.
intptr_t RecordReadingCallback(ModuleRecord* record, int32_t opcode, int32_t, int32_t, void*,
                               float) {
  if (opcode == 22) g_entry_seen = record->process;
  return 0;
}

TEST(ProcessFunction, HostSeesTheNewEntryWhileHandlingRequest22) {
  // The module is built directly rather than through Instance, so that the callback it calls is
  // the one above. The value seen equals a only if the record is written before the request goes
  // out.
  auto* m = new ProbeModule(&RecordReadingCallback, nullptr, {});
  const ProcessEntry a = &SEModule_base::ProcessEntryFor<ProbeModule, &ProbeModule::RoutineA>;
  m->SetProcessFunction(a);
  EXPECT_EQ(g_entry_seen, a);
  m->Record()->dispatcher(m->Record(), 1, 0, 0, nullptr, 0.0f);
}

// One case: how many pins the module describes, how many the host answers to request 14, the exact
// indices the module must query, and how many pins end up with an owner.
struct PinCase {
  int32_t described;
  int32_t host_count;
  std::vector<int32_t> queries;
  int32_t attached;
};

class PinCreation : public testing::TestWithParam<PinCase> {};

TEST_P(PinCreation, QueriesAndAttachesAsTheHostCounts) {
  const PinCase& c = GetParam();
  ProbeConfig config;
  config.described_pins = c.described;
  Instance probe(ProbeExports(config));
  // The answer has to be set before opening, because the module asks for the pin count while it
  // opens.
  probe.pin_count_answer = c.host_count;
  probe.Open();
  ProbeModule* m = ProbeOf(probe.Record());
  // probe.Open() has already opened the module once. Both logs are cleared and the module is
  // opened again directly, so that only its own queries and requests are left to compare.
  m->queried.clear();  // the host's own listing above
  probe.ClearRequests();
  m->Open();
  EXPECT_THAT(Opcodes(probe), ElementsAre(14));  // and no request 7: every pin has a variable
  EXPECT_THAT(m->queried, ElementsAreArray(c.queries));
  ASSERT_NE(m->m_pins, nullptr);
  for (int32_t i = 0; i < c.attached; ++i) {
    const SEPin& pin = m->m_pins[i];
    EXPECT_EQ(pin.PinIndex(), i);
    EXPECT_EQ(pin.Owner(), m);
    EXPECT_EQ(pin.ValuePtr(), &m->variables[i]);
    EXPECT_EQ(pin.Local().raw, 0);
    EXPECT_EQ(pin.PinStatus(), 0);
  }
  // The array has a slot for each pin the host counts, even where the module describes fewer. With
  // 3 described and 5 counted, slots 3 and 4 exist but stay without an owner.
  for (int32_t i = c.attached; i < c.host_count; ++i) EXPECT_EQ(m->m_pins[i].Owner(), nullptr);
}

// Queries run from 0 up to and including the index that stops the loop, then return to the last
// attached pin. With 12 described and 5 counted that is 0 to 5, then 4. With 3 described and 5
// counted, index 3 stops the loop and 2 is asked again. With a count of 0, the sequence is 0, then
// -1.
INSTANTIATE_TEST_SUITE_P(
    Counts, PinCreation,
    testing::Values(PinCase{12, 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 11}, 12},
                    PinCase{12, 5, {0, 1, 2, 3, 4, 5, 4}, 5}, PinCase{12, 0, {0, -1}, 0},
                    PinCase{3, 5, {0, 1, 2, 3, 2}, 3}));

TEST(PinCreation, RepeatLastAttachesTheExtraPinsWithTheirOwnStorage) {
  for (bool repeat : {true, false}) {
    ProbeConfig config;
    config.described_pins = 2;
    config.repeat_last = repeat;
    Instance probe(ProbeExports(config));
    probe.pin_count_answer = 5;
    probe.Open();
    ProbeModule* m = ProbeOf(probe.Record());
    std::vector<int32_t> storage_requests;
    for (const auto& r : probe.requests) {
      if (r.opcode == 7) storage_requests.push_back(r.index);
    }
    // Without repetition, slots 2 to 4 exist but stay unattached: they have no value pointer, and
    // the host is not asked for storage.
    if (!repeat) {
      EXPECT_THAT(storage_requests, IsEmpty());
      EXPECT_EQ(m->m_pins[2].ValuePtr(), nullptr);
      continue;
    }
    // The two described pins have variables of their own, so only the repeated ones ask the host
    // through request 7. The host's answer is kept in the pin's local value, and the value pointer
    // leads to that local value rather than straight to the host's buffer.
    EXPECT_THAT(storage_requests, ElementsAre(2, 3, 4));
    for (int32_t j = 2; j < 5; ++j) {
      const SEPin& pin = m->m_pins[j];
      EXPECT_EQ(pin.DataType(), static_cast<int32_t>(PinDataType::kAudio));
      EXPECT_EQ(pin.ValuePtr(), &pin.Local());
      EXPECT_EQ(pin.Local().audio, &probe.pin_storage[static_cast<size_t>(j)]);
    }
  }
}

TEST(PinCreation, LocalStorageByDataType) {
  for (int32_t type : {0, 4, 6, 3}) {
    ProbeConfig config;
    config.described_pins = 1;
    // With no variable to attach to, a pin must fall back on its own local storage. For these
    // types that needs no help from the host, so request 14 stays the only one.
    config.variables = false;
    config.data_type = type;
    Instance probe(ProbeExports(config));
    probe.Open();
    const SEPin& pin = ProbeOf(probe.Record())->m_pins[0];
    if (type == 3) {
      EXPECT_EQ(pin.ValuePtr(), nullptr);  // no storage for an unknown type
    } else {
      EXPECT_EQ(pin.ValuePtr(), &pin.Local()) << type;
      EXPECT_EQ(pin.Local().value8, 0);
    }
    EXPECT_THAT(Opcodes(probe), ElementsAre(14)) << type;
  }
}

// Without a callback the pin count reads as 0, so the queries match the case of a host that counts
// no pins. The array is still non-null, which matters because a null m_pins is how status handling
// recognises a module that is not open.
TEST(PinCreation, NoCallbackGivesAnEmptyArray) {
  auto* m = new ProbeModule(nullptr, nullptr, {});
  m->Open();
  EXPECT_NE(m->m_pins, nullptr);
  EXPECT_EQ(m->PinCount(), 0);
  EXPECT_THAT(m->queried, ElementsAre(0, -1));
  m->Record()->dispatcher(m->Record(), 1, 0, 0, nullptr, 0.0f);
}

TEST(PinStatus, ReceivedStatusReachesTheHookAndOneIsCleared) {
  Instance probe(ProbeExports({}));
  probe.Open();
  ProbeModule* m = ProbeOf(probe.Record());
  probe.SendPinStatus(1, 1);
  probe.SendPinStatus(2, 2);
  EXPECT_THAT(m->status_seen, ElementsAre(std::pair{1, 1}, std::pair{2, 2}));
  // The hook saw status 1, yet the pin reads 0 once the call has returned. Status 2 stays in
  // place.
  EXPECT_EQ(m->m_pins[1].PinStatus(), 0);
  EXPECT_EQ(m->m_pins[2].PinStatus(), 2);

  probe.ClearRequests();
  probe.sample_clock = 777;
  m->m_pins[2].SendStatus(m->SampleClock(), 5);
  // SampleClock() is an argument of SendStatus, so its request is sent first. The status is
  // therefore the second entry, requests[1].
  ASSERT_EQ(probe.requests.size(), 2u);
  EXPECT_EQ(probe.requests[1].opcode, 0);
  EXPECT_EQ(probe.requests[1].index, 2);
  EXPECT_EQ(probe.requests[1].value, 5);
  EXPECT_EQ(probe.requests[1].ptr, 777);   // the clock travels in the pointer argument
  EXPECT_EQ(m->m_pins[2].PinStatus(), 2);  // sending leaves the pin's own status
}

TEST(PinProperties, QueryClearsTheRecordButOpcode6DoesNot) {
  Instance probe(ProbeExports({}));
  ProbeModule* m = ProbeOf(probe.Record());
  PinProperties p;
  // The 0x5A pattern stands for leftover data. QueryPinProperties clears the record before the
  // module describes the pin, whereas opcode 6 hands the host's record over as it is, so fields
  // the probe does not set keep the pattern.
  std::memset(&p, 0x5A, sizeof p);
  ASSERT_TRUE(m->QueryPinProperties(0, &p));
  EXPECT_EQ(p.list_text, nullptr);
  EXPECT_EQ(p.pin_flags, 0);
  EXPECT_EQ(p.pin_reserved, 0);

  std::memset(&p, 0x5A, sizeof p);
  const PinProperties host_record = p;
  ASSERT_EQ(probe.Dispatch(6, 0, 0, &p), 1);
  EXPECT_EQ(p.pin_reserved, host_record.pin_reserved);
  EXPECT_EQ(p.pin_flags, host_record.pin_flags);
  EXPECT_EQ(p.list_text, host_record.list_text);
}

TEST(Events, ClockCheckAndTypes) {
  auto* m = new ProbeModule(nullptr, nullptr, {});  // no callback: the clock reads 0
  ModuleEvent e{};
  // The stamp is 0 and the clock reads 0, so the time check passes, and an unknown type must then
  // be ignored in silence.
  e.event_type = 99;
  EXPECT_EQ(StderrOf([&] { m->Record()->event(m->Record()->object, &e); }), "");
  e.time_stamp = 5;
  e.event_type = 0;
  // For event type 0 the pointer field carries the pin index as a number, and int_value the
  // status. It is not an address to follow.
  e.ptr_value = reinterpret_cast<void*>(intptr_t{1});
  // Before open: the clock mismatch and the missing pins are both reported, nothing else.
  EXPECT_EQ(StderrOf([&] { m->Record()->event(m->Record()->object, &e); }),
            "Assertion failed: e->time_stamp == SampleClock(), file se_sdk2/semodule_base, "
            "line 233\n"
            "Assertion failed: m_pins != 0, file se_sdk2/semodule_base, line 118\n");
  m->Record()->dispatcher(m->Record(), 1, 0, 0, nullptr, 0.0f);

  Instance probe(ProbeExports({}));
  probe.Open();
  ProbeModule* p = ProbeOf(probe.Record());
  for (int32_t type : {1, 6, 99, 21}) {
    probe.ClearRequests();
    ModuleEvent other{};
    other.event_type = type;
    // 0x1234 is no valid address, so a handler that followed the pointer for one of these types
    // would probably crash.
    other.ptr_value = reinterpret_cast<void*>(intptr_t{0x1234});
    probe.DeliverEvent(other);
    EXPECT_THAT(Opcodes(probe), ElementsAre(3)) << type;  // one clock request, nothing else
  }
  // A mismatching stamp is reported and the event still handled.
  ModuleEvent late{};
  // One sample ahead of the host's clock is enough to trigger the report. The status 4 for pin 2
  // must still arrive.
  late.time_stamp = probe.sample_clock + 1;
  late.event_type = 0;
  late.int_value = 4;
  late.ptr_value = reinterpret_cast<void*>(intptr_t{2});
  EXPECT_THAT(StderrOf([&] { probe.DeliverEvent(late); }), HasSubstr("line 233"));
  EXPECT_THAT(p->status_seen, ElementsAre(std::pair{2, 4}));
  // Pin indices outside the array reach no pin.
  for (intptr_t index : {intptr_t{-1}, intptr_t{3}, intptr_t{12}, intptr_t{1000}}) {
    // The stamp is set right again so that the clock check stays quiet. Empty stderr then shows
    // that a bad index is dropped without a report.
    late.time_stamp = probe.sample_clock;
    late.ptr_value = reinterpret_cast<void*>(index);
    EXPECT_EQ(StderrOf([&] { probe.DeliverEvent(late); }), "");
  }
  EXPECT_EQ(p->status_seen.size(), 1u);
}

}  // namespace
