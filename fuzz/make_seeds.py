#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets that decode a binary input:
supervisor_channel, plugin_event and level_delta, into fuzz/corpus/TARGET.

Each seed is one scenario, named after it, written in the encoding that
the target's harness reads (see the comments at the top of each
*_fuzzer.cpp). Run it again after changing one of those encodings:
  python3 fuzz/make_seeds.py
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def write(target, name, data):
    directory = os.path.join(ROOT, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


# --- supervisor_channel ----------------------------------------------------
# Setup: level choice in bits 0-1 (25, 0, none, 100), plugins in bits 2-4;
# per plugin its ID and a flag byte (bit 0: no IOCTL). Then steps.


def channel_setup(level, ids):
    data = u8(level | len(ids) << 2)
    for i in ids:
        data += u32(i) + u8(0)
    return data


def packet(type_choice, payload, target=None, length=None, split=None):
    """Step 0: a packet; type choice 0 identity, 1 stop, 4 type 9."""
    data = u8(0) + u8(type_choice)
    if target is None:
        data += u8(0xFF) + u32(0)  # a target of no plugin
    else:
        data += u8(target) + u32(0x12345)  # plugin `target`, low bits
    data += u16(len(payload)) + payload
    if length is None:
        data += u8(0)
    else:
        data += u8(0xE0 | length)  # one of the odd lengths
    if split is None:
        data += u8(0)
    else:
        data += u8(0x80) + u16(split - 1)
    return data


def ioctl(reply_cut=None, fail=False):
    how = (1 if fail else 0) | (4 if reply_cut is not None else 0)
    data = u8(how)
    if reply_cut is not None:
        data += u16(reply_cut)
    return data


def supervisor_channel():
    t = "supervisor_channel"
    plugin = 0x00030000
    write(t, "identity_fields",
          channel_setup(0, [plugin])
          + packet(0, b"vigild\0" + b"4.1\0" + b"Background:true")
          + packet(0, b"vigild-next")
          + packet(0, b"v\0w\0background:true\0extra"))
    write(t, "plugin_packets_split_and_answered",
          channel_setup(1, [plugin, 0x00031234])
          + packet(4, b"hello plugin", target=0, split=5)
          + ioctl(reply_cut=20, fail=True)
          + packet(0, b"", target=1)  # type 7 without payload: a plugin's
          + ioctl())
    write(t, "bad_lengths",
          channel_setup(0, [plugin])
          + packet(4, b"short", length=2)  # 15
          + packet(4, b"long", length=6)  # 65537
          + packet(1, b""))
    write(t, "record_cut_to_the_room_left",
          channel_setup(2, [])
          + u8(2) + u16(10) + b"\x20\x00\x00\x00\x00\x00\x00\x00\x09\x00"
          + u8(3) + u16(40000) + u8(0x41))
    write(t, "hand_overs_long_and_empty",
          channel_setup(0, [plugin])
          + u8(7) + u16(300) + u8(0x5A)
          + u8(4) + u16(5) + b"abcde" + u8(0)
          + u8(4) + u16(3) + b"xyz" + u8(1))
    write(t, "stop_then_hang_up",
          channel_setup(3, [plugin])
          + packet(1, b"ignored") + u8(5) + u8(4) + u16(2) + b"ok" + u8(0))
    write(t, "empty_record_ends_the_pipe",
          channel_setup(0, []) + u8(6) + u8(4) + u16(1) + b"x" + u8(0))


# --- plugin_event ----------------------------------------------------------
# Setup: level choice in bits 0-1, a supervisor channel in bit 2, plugins
# less one in bits 3-5; per plugin its ID, a flag byte and a level. Then
# operations.

ALL = 0  # mask mode: every mask ~0
NONE = 3 << 5  # every mask 0


def plugin(ident, write=True, reader=False, ioctl=True, masks=ALL, level=26):
    flags = masks
    flags |= 0 if write else 1
    flags |= 2 if reader else 0
    flags |= 0 if ioctl else 16
    return u32(ident) + u8(flags) + u8(level)


def event_setup(level, channel, plugins):
    return (u8(level | (4 if channel else 0) | (len(plugins) - 1) << 3)
            + b"".join(plugins))


# Choices of DecodeEvent.
CLASS0, LOG, CONFIG, RELEASE, CLOSE, SUPERVISOR, CLASS2 = 0, 1, 2, 3, 4, 5, 6
CAT_NONE, CAT_VIDEO, CAT_MESSAGE, CAT_QUERY = 0, 1, 2, 3
CAT_DOCUMENT = 6


def event(type_choice, category, provider, context=0, key=0, level=26,
          data=None, text=False, null_length=None):
    """Provider: 'none', 'core' or a plugin index."""
    out = u8(type_choice) + u8(category)
    if provider == "none":
        out += u8(0)
    elif provider == "core":
        out += u8(1)
    else:
        out += u8(2) + u8(provider)
    if context == 0:
        out += u8(0)
    else:
        out += u8(0xA0 + context - 1)
    out += u8(0x33) + u8(key) + u8(level)
    if null_length is not None:
        out += u8(1) + u16(null_length - 1)
    elif data is None:
        out += u8(0)
    else:
        out += u8(3 if text else 2) + u16(len(data)) + data
    return out


def raise_op(*args, **kwargs):
    return u8(0) + event(*args, **kwargs)


def broadcast_op(*args, **kwargs):
    return u8(5) + event(*args, **kwargs)


DELIVER = u8(6)


def release_op(choice, *rest):
    """Choice 0: a block held (then its index); 4: a held block under
    another provider (index, provider choice); 5: a stale address (index,
    plugin); 6: one never delivered (offset, plugin); 7: null or a random
    address (0 or 1 then the address, provider choice)."""
    return u8(7) + u8(choice) + u8(0) + b"".join(u8(v) for v in rest)


def respond(retain=False, fail=False, actions=b"", count=0):
    how = (1 if fail else 0) | (2 if fail else 0) | (4 if retain else 0)
    return u8(how | count << 3) + actions


def plugin_event():
    t = "plugin_event"
    a, b = 0x00050000, 0x00060000
    write(t, "video_stream_kept_and_released",
          event_setup(0, False, [plugin(a)])
          + raise_op(CLASS0, CAT_VIDEO, 0, key=1, data=b"key frame bytes")
          + raise_op(CLASS0, CAT_VIDEO, 0, data=b"ordinary frame")
          + raise_op(CLASS0, CAT_VIDEO, "core", data=b"no key frame yet")
          + DELIVER + respond(retain=True) + respond()
          + release_op(0, 0) + DELIVER)
    write(t, "log_messages_and_level_queries",
          event_setup(1, False, [plugin(a, level=51), plugin(b)])
          + raise_op(LOG, CAT_MESSAGE, 0, level=61, data=b"shown", text=True)
          + raise_op(LOG, CAT_MESSAGE, 0, level=11, data=b"dropped")
          + raise_op(LOG, CAT_MESSAGE, 1, level=1, data=b"no zero byte")
          + raise_op(LOG, CAT_QUERY, 0)
          + raise_op(LOG, CAT_MESSAGE, "core", level=1, null_length=8)
          + DELIVER + respond(fail=True) + respond() + respond())
    read_actions = (u8(0) + event(CLASS2, CAT_NONE, 0, data=b"from the read")
                    + u8(0)
                    + u8(0) + event(CLASS2, CAT_NONE, 0, data=b"second")
                    + u8(0))
    write(t, "broadcast_context_reads",
          event_setup(0, False, [plugin(a, reader=True),
                                 plugin(b, reader=True, write=False)])
          + broadcast_op(CLASS2, CAT_NONE, "none", context=2,
                         data=b"broadcast")
          + u8(2) + read_actions + u8(0)
          + raise_op(CLASS2, CAT_NONE, 0, context=2, data=b"not a reader")
          + raise_op(CLOSE, CAT_NONE, "none", context=2)
          + DELIVER + respond(retain=True) + respond() + DELIVER)
    delta = (b'<Qorv Delta="1"><Modules><Module>'
             b'<Plugin ID="393216" LogLevel="75"/>'
             b'</Module></Modules></Qorv>')
    write(t, "configuration_delta_and_status_report",
          event_setup(0, False, [plugin(a), plugin(b, write=False)])
          + raise_op(CONFIG, CAT_DOCUMENT, 0, data=delta)
          + DELIVER + respond() + respond(retain=True) + respond()
          + respond() + DELIVER)
    write(t, "supervisor_hand_overs",
          event_setup(0, True, [plugin(a)])
          + raise_op(SUPERVISOR, CAT_NONE, 0, data=b"for vigild")
          + raise_op(SUPERVISOR, CAT_NONE, 0, null_length=4)
          + raise_op(SUPERVISOR, CAT_NONE, 0)
          + DELIVER)
    write(t, "stop_with_events_queued",
          event_setup(0, False, [plugin(a, masks=NONE)])
          + raise_op(CLASS0, CAT_NONE, 0, data=b"queued first")
          + u8(11) + u8(0xFF)
          + raise_op(CLASS0, CAT_NONE, 0, data=b"refused")
          + DELIVER + respond())
    minute = u8(2) + u8(0xC0)  # a Write that takes over a minute
    write(t, "statistics_after_a_minute",
          event_setup(1, False, [plugin(a)])
          + raise_op(CLASS2, CAT_NONE, 0, data=b"one")
          + raise_op(CLASS2, CAT_NONE, 0, data=b"two")
          + raise_op(CLASS2, CAT_NONE, 0, data=b"three")
          + DELIVER + respond(actions=minute, count=1) + respond()
          + respond())
    write(t, "releases_kept_stale_and_forged",
          event_setup(0, False, [plugin(a), plugin(b)])
          + raise_op(CLASS2, CAT_NONE, 0, data=b"kept by both")
          + DELIVER + respond(retain=True) + respond(retain=True)
          + release_op(4, 0, 1)  # the block, under the core's name
          + release_op(0, 0)  # by its holder
          + release_op(5, 0, 0)  # the same address, stale for plugin 0
          + release_op(0, 0)  # the last hold
          + release_op(6, 3, 1) + release_op(7, 1, 0) + DELIVER)


# --- level_delta -----------------------------------------------------------
# Setup: up to three plugins (ID, level, default), up to seven more slots
# (slot, level, default); the rest is the document.


def delta_setup(plugins, slots=()):
    data = u8(len(plugins))
    for ident, level, default in plugins:
        data += u32(ident) + u8(level + 1) + u8(default + 1)
    data += u8(len(slots))
    for slot, level, default in slots:
        data += u8(slot) + u8(level + 1) + u8(default + 1)
    return data


def rows(*pairs):
    return b"".join(b'<Plugin ID="%d" LogLevel="%s"/>' % (i, v)
                    for i, v in pairs)


def delta(body, attribute=b'Delta="1"'):
    return (b"<Qorv " + attribute + b"><Modules><Module>" + body
            + b"</Module></Modules></Qorv>")


def level_delta():
    t = "level_delta"
    five, six = 0x00050000, 0x00060000
    write(t, "set_and_clear_to_the_default",
          delta_setup([(five, 50, 25)])
          + delta(rows((five, b"-1"), (five, b"-1"), (six, b"60"))))
    write(t, "out_of_range_and_unchanged",
          delta_setup([(five, 50, 25)], [(7, 40, -1)])
          + delta(rows((five, b"101"), (five, b"50"), (0x012C0000, b"10"),
                       (7 << 16, b"-2"))))
    write(t, "not_a_delta", delta_setup([(five, 50, 25)])
          + delta(rows((five, b"10")), b'Delta="0"'))
    write(t, "attributes_as_scanf_reads_them",
          delta_setup([(five, 30, -1)])
          + delta(b'<Plugin ID=" 327680abc" LogLevel="+70x"/>'
                  b'<Plugin ID="abc" LogLevel="5"/>'
                  b'<Plugin LogLevel="5"/>'
                  b'<Plugin ID="-2147483648" LogLevel="0"/>'))
    write(t, "modules_beyond_the_first_and_strays",
          delta_setup([(five, 30, -1), (six, -1, 40)])
          + b'<Qorv Delta="1"><Plugin ID="327680" LogLevel="1"/>'
            b'<Modules><Module>' + rows((six, b"-1")) + b'</Module>'
            b'<Other/><Module>' + rows((five, b"99")) + b'</Module>'
            b'</Modules><Modules><Module>' + rows((five, b"2"))
          + b'</Module></Modules></Qorv>')
    write(t, "odd_saved_level_and_broken_text",
          delta_setup([], [(9, 0x7F - 1, 10)])
          + delta(rows((9 << 16, b"-1")))[:-3])


if __name__ == "__main__":
    supervisor_channel()
    plugin_event()
    level_delta()
