#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus (fuzz/corpus/): a few scripts in the format that
fuzz_module.cpp reads, each starting the fuzzer at a different corner of the module."""
import os
import struct

VALUES = {0: 0, 1: 2, 0.5: 4, 0.0001: 5, 0.99: 6, 0.01: 7, 0.4: 8, 2: 9, 'nan': 14,
          'inf': 15, '-inf': 16, 'max': 17, 'denorm': 19}


def open_():
    return bytes([0])


def rate(choice):  # index into the fuzzer's rate table
    return bytes([1, choice])


def control(pin, value):  # pins 1 (D.Time) ... 6 (Overdrive)
    return bytes([2, pin - 1, 4 * VALUES[value] + 1])


def list_(pin, value):  # pins 7 (Delay Type), 8 (Delay Mode), 9 (Time Mode)
    return bytes([3, pin - 7]) + struct.pack('<h', value)


def input_(shape, level=1.0):  # 0 silence, 1 noise, 2 impulses of `level`, 3 scaled noise
    return bytes([4, shape]) + struct.pack('<f', level)


def block(count, start=0):
    return bytes([5]) + struct.pack('<HH', count, start)


def event(type_, pin, value, stamp=None):
    stamp_part = bytes([1]) if stamp is None else bytes([0]) + struct.pack('<i', stamp)
    return (bytes([6]) + struct.pack('<i', type_) + stamp_part + struct.pack('<ih', value, 0) +
            bytes([0]) + struct.pack('<i', pin))


def dispatch(opcode, index=0, value=0, opt=0.0):
    return bytes([7]) + struct.pack('<hii', opcode, index, value) + bytes([1]) + \
        struct.pack('<f', opt)


def tempo(choice):  # index into the fuzzer's tempo table
    return bytes([8, choice])


def new_instance(flags, rate_choice):
    return bytes([9, flags, rate_choice])


echo = control(1, 0.0001) + control(2, 0.4) + control(5, 1) + input_(2)
SEEDS = {
    'echo_in_each_mode': open_() + echo + b''.join(
        list_(8, mode) + block(256, 7) for mode in (0, 1, 2, 3)),
    'reverse_at_full_length': rate(3) + open_() + control(1, 1) + list_(7, 1) + input_(1) +
        block(1000) + block(1000, 24),
    'events_before_and_after_open': event(0, 8, 2) + event(0, 12, 1, stamp=5) + event(2, 0, 3) +
        open_() + event(0, 8, 1) + event(0, -1, 2) + event(0, 1000, 2) + event(21, 0, 0) +
        block(64),
    'dispatcher': dispatch(6, 0) + dispatch(6, 12) + dispatch(7) + dispatch(10) +
        dispatch(2, opt=8000.0) + dispatch(0) + dispatch(3, value=-5) + dispatch(200) + block(100),
    'bpm_tempos': open_() + list_(9, 1) + echo + b''.join(tempo(t) + block(300) for t in range(8)),
    'bad_values_then_reopen': open_() + control(2, 'nan') + control(5, 'inf') +
        control(6, 'max') + control(3, 'denorm') + input_(3, float('inf')) + block(512) +
        list_(8, -32768) + block(17) + open_() + echo + block(200),
    'no_callback_and_odd_pins': new_instance(1, 0) + open_() + echo + block(128) +
        new_instance(2 | (4 << 2), 2) + open_() + event(0, 999, 2) + block(128),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
os.makedirs(here, exist_ok=True)
for name, script in SEEDS.items():
    with open(os.path.join(here, name), 'wb') as f:
        f.write(script)
