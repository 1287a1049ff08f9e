#!/usr/bin/python3
"""Generates the C++ of a network from its description.

Reads <name>.net (format: model/description/FORMAT.md) and its weight tables
(<name>.tables beside it, or deterministic stand-in bytes when the description
says tables=standin) and writes:

  --cpp FILE         the memory plan, the parameter set-up make_param() and the
                     graph models();
  --header FILE      the declarations of everything the .cpp defines;
  --tables-cpp FILE  the weight tables, when they should live in a file of
                     their own (the shipped network's 900 KB of literals).

--namespace NAME puts every generated symbol into that namespace, so that two
networks can live in one program; the drivers and builders it calls stay
global.  --call-hook adds a function pointer after_call, null by default,
called with the call number after every layer call.  The header also declares
kModelLayers, the layer table (model/layer_table.h): per call its maps with
their shapes, scale exponents and float tensors, its set, table and
arguments, for the program's diagnostics.  --reuse-regions adds a second
layout of the maps, the default one, in which a map takes over the region of
maps no later call reads (see plan_shared_regions); make_param() uses it
unless map_layout says every map must keep its own.  --check generates into
memory and compares with the files on disk instead of writing them: exit
status 1 and a list of the stale files when they differ.

The generator checks the description before it writes anything: map, set and
table references, the write order of the maps, every call's channels, strides
and sizes against the maps it reads and writes (the sizes are followed through
the graph as the drivers change them), set entry counts against the builders'
block counts and table lengths against the table formats.  Standard library
only; runs with /usr/bin/python3.
"""

import argparse
import os
import re
import sys

SLOT_BYTES = 768
OUT_STRIDE_PLANNED = 32768          # row stride the plan assumes for `out`
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class DescriptionError(Exception):
    pass


def fail(line_no, message):
    raise DescriptionError('line %d: %s' % (line_no, message) if line_no else message)


# --------------------------------------------------------------------------
# Parsing


class Line:
    """One description line: keyword, positional words, key=value fields."""

    def __init__(self, no, keyword, words, fields, note):
        self.no, self.keyword, self.words, self.fields, self.note = no, keyword, words, fields, note
        self.used = set()

    def has(self, key):
        return key in self.fields

    def text(self, key, default=None):
        self.used.add(key)
        if key in self.fields:
            return self.fields[key]
        if default is None:
            fail(self.no, '%s: field %s is missing' % (self.keyword, key))
        return default

    def int(self, key, default=None):
        value = self.text(key, None if default is None else str(default))
        try:
            return int(value, 10)
        except ValueError:
            fail(self.no, '%s=%s is not a decimal integer' % (key, value))

    def ints(self, key):
        value = self.text(key)
        try:
            return [int(v, 10) for v in value.split(',')]
        except ValueError:
            fail(self.no, '%s=%s is not a list of decimal integers' % (key, value))

    def finish(self):
        unknown = sorted(set(self.fields) - self.used)
        if unknown:
            fail(self.no, '%s: unknown field(s) %s' % (self.keyword, ', '.join(unknown)))


def parse_lines(text):
    lines = []
    for no, raw in enumerate(text.splitlines(), start=1):
        body, _, note = raw.partition('#')
        words = body.split()
        if not words:
            continue
        fields, plain = {}, []
        for word in words[1:]:
            key, eq, value = word.partition('=')
            if eq:
                if key in fields:
                    fail(no, 'field %s given twice' % key)
                fields[key] = value
            else:
                plain.append(word)
        lines.append(Line(no, words[0], plain, fields, note.strip()))
    return lines


class Map:
    def __init__(self, line, name, channels, stride, row, exponent=None, float_name=None):
        self.line, self.name, self.channels, self.stride, self.row = line, name, channels, stride, row
        self.exponent, self.float_name = exponent, float_name
        self.groups = (channels + 7) // 8
        self.lanes = min(channels, 8)
        s = OUT_STRIDE_PLANNED if stride == 'out' else stride
        self.stride_bytes = s
        self.bytes = self.groups * s if row else self.groups * s * (s // 8)
        self.data_bytes = 0          # rows x groups x stride once written
        self.shape = None            # (width, height) once written


class Set:
    def __init__(self, line, number, entries):
        self.line, self.number, self.entries = line, number, entries
        self.setup = None            # the build/point line that fills it


class Table:
    def __init__(self, line, number, length):
        self.line, self.number, self.length = line, number, length
        self.values = None           # literal bytes (real tables, values=)
        self.trailer = None          # stand-in trailer bytes


class Network:
    def __init__(self):
        self.name = None
        self.standin = False
        self.maps, self.map_of = [], {}
        self.sets, self.set_of = [], {}
        self.tables, self.table_of = [], {}
        self.setup = []              # build and point lines in order
        self.calls = []
        self.output = None           # (map, exponent or None)
        self.input_meaning = None    # (exponent, float name) of the input tensor
        self.uses_in_stride = False
        self.uses_out_stride = False
        self.output_cells = 0


def parse(text):
    net = Network()
    for line in parse_lines(text):
        kw = line.keyword
        if kw == 'network':
            if len(line.words) != 1:
                fail(line.no, 'network takes one name')
            net.name = line.words[0]
        elif kw.startswith('tables='):
            if kw != 'tables=standin' or line.words or line.fields:
                fail(line.no, 'only tables=standin is known')
            net.standin = True
        elif kw == 'map':
            parse_map(net, line)
        elif kw == 'input':
            parse_input(net, line)
        elif kw == 'set':
            parse_set(net, line)
        elif kw == 'table':
            parse_table(net, line)
        elif kw in ('build', 'point'):
            net.setup.append(line)
        elif kw == 'call':
            net.calls.append(line)
        elif kw == 'output':
            if net.output is not None:
                fail(line.no, 'second output line')
            name = line.text('in')
            exponent = line.int('exponent') if line.has('exponent') else None
            line.finish()
            net.output = (line, name, exponent)
        else:
            fail(line.no, 'unknown keyword %s' % kw)
    if net.output is None:
        fail(0, 'the description has no output line')
    return net


def parse_map(net, line):
    if len(line.words) not in (1, 2) or (len(line.words) == 2 and line.words[1] != 'row'):
        fail(line.no, 'map <name> channels=<C> stride=<S> [row]')
    name = line.words[0]
    if not re.fullmatch(r'd_\d+_', name):
        fail(line.no, 'map names are d_<n>_, not %s' % name)
    if name in net.map_of:
        fail(line.no, 'map %s given twice' % name)
    channels = line.int('channels')
    stride_text = line.text('stride')
    stride = 'out' if stride_text == 'out' else line.int('stride')
    row = len(line.words) == 2
    exponent, float_name = map_meaning(line)
    line.finish()
    if channels < 1 or (stride != 'out' and (stride < 8 or stride % 16)):
        fail(line.no, 'map %s: channels must be positive and the stride a multiple of 16' % name)
    m = Map(line, name, channels, stride, row, exponent, float_name)
    net.maps.append(m)
    net.map_of[name] = m


def map_meaning(line):
    """The optional scale exponent and float tensor name of a map line."""
    exponent = line.int('exponent') if line.has('exponent') else None
    float_name = line.text('float') if line.has('float') else None
    if float_name is not None and not re.fullmatch(r'[\w.:/-]+', float_name):
        fail(line.no, 'float=%s: a tensor name of letters, digits and _ . : / -' % float_name)
    return exponent, float_name


def parse_input(net, line):
    if line.words or net.input_meaning is not None:
        fail(line.no, 'one line input [exponent=<p>] [float=<name>]')
    net.input_meaning = map_meaning(line)
    line.finish()


def parse_set(net, line):
    if len(line.words) != 1:
        fail(line.no, 'set <n> entries=<E>')
    number = node_number(line, line.words[0])
    entries = line.int('entries')
    line.finish()
    if entries < 1:
        fail(line.no, 'set %d needs at least one entry' % number)
    if net.sets and number <= net.sets[-1].number:
        fail(line.no, 'sets must come in ascending node number (%d after %d)'
             % (number, net.sets[-1].number))
    s = Set(line, number, entries)
    net.sets.append(s)
    net.set_of[number] = s


def parse_table(net, line):
    if len(line.words) != 1:
        fail(line.no, 'table <n> bytes=<L>')
    number = node_number(line, line.words[0])
    if number in net.table_of:
        fail(line.no, 'table %d given twice' % number)
    t = Table(line, number, line.int('bytes'))
    if t.length < 1:
        fail(line.no, 'table %d is empty' % number)
    if line.has('values'):
        t.values = line.ints('values')
        if len(t.values) != t.length:
            fail(line.no, 'table %d: %d values for %d bytes' % (number, len(t.values), t.length))
    if line.has('trailer'):
        t.trailer = line.ints('trailer')
        if len(t.trailer) != 8 or t.length < 8:
            fail(line.no, 'table %d: a trailer is 8 bytes of a table of at least 8' % number)
    for v in (t.values or []) + (t.trailer or []):
        if not -128 <= v <= 255:
            fail(line.no, 'table %d: byte %d out of range' % (number, v))
    line.finish()
    net.tables.append(t)
    net.table_of[number] = t


def node_number(line, word):
    if not word.isdigit():
        fail(line.no, '%s is not a node number' % word)
    return int(word)


def read_tables(net, path):
    if any(t.values is not None or t.trailer is not None for t in net.tables):
        bad = next(t for t in net.tables if t.values is not None or t.trailer is not None)
        fail(bad.line.no, 'values= and trailer= belong to stand-in tables only')
    with open(path, 'rb') as f:
        blob = f.read()
    need = sum(t.length for t in net.tables)
    if len(blob) != need:
        fail(0, '%s holds %d bytes, the table lines ask for %d' % (path, len(blob), need))
    at = 0
    for t in net.tables:
        t.values = list(blob[at:at + t.length])
        at += t.length


# --------------------------------------------------------------------------
# Checking: set-up lines


def check_setup(net):
    last = None
    for line in net.setup:
        number = line.int('set')
        s = net.set_of.get(number)
        if s is None:
            fail(line.no, 'set %d has no set line' % number)
        if s.setup is not None:
            fail(line.no, 'set %d is filled twice' % number)
        if last is not None and number <= last:
            fail(line.no, 'build and point lines come in ascending set number')
        last = number
        t = net.table_of.get(line.int('table'))
        if t is None:
            fail(line.no, 'table %s has no table line' % line.text('table'))
        line.table = t
        line.set = s
        s.setup = line
        if line.keyword == 'point':
            line.kind = 'point'
            if line.words:
                fail(line.no, 'point set=<n> table=<t>')
        else:
            if len(line.words) != 1:
                fail(line.no, 'build <kind> set=<n> table=<t> ...')
            line.kind = line.words[0]
            check_build(line, s, t)
        line.finish()


def conv_blocks(k, cin, cout):
    groups = (cout + 7) // 8
    tiles = (cin + 23) // 24 if k == 1 else (cin + 7) // 8
    return groups * tiles * pieces(k)


def pieces(k):
    return {1: 1, 2: 1, 3: 1, 5: 4, 7: 9}[k]


def final_requant_at(kind, k):
    """Where the requantisation bytes of a group's final block lie: after the
    taps of the final piece's kernel form (one, four or nine taps)."""
    taps = {1: 9 if kind == 'conv' else 1, 2: 4, 3: 9, 5: 4, 7: 1}[k]
    return 64 * taps + 8


def check_build(line, s, t):
    kind = line.kind
    if kind in ('conv', 'dw'):
        k, cin, cout = line.int('k'), line.int('cin'), line.int('cout')
        line.args = (k, cin, cout, line.int('out_mult'), line.int('add_mult'),
                     line.int('hi'), line.int('lo'))
        if k not in (1, 2, 3, 5, 7) or cin < 1 or cout < 1:
            fail(line.no, 'kernel 1, 2, 3, 5 or 7 and positive channel counts')
        if kind == 'conv':
            entries, length = conv_blocks(k, cin, cout), cout * cin * k * k + cout + 8
        else:
            entries, length = (cout + 7) // 8 * pieces(k), cout * k * k + cout + 8
        line.group_requant = None
        if line.has('requant'):
            if line.text('requant') != 'group':
                fail(line.no, 'requant=group is the only kind of requantisation field')
            if t.trailer is not None:
                fail(line.no, 'table %d: per-group bytes follow the trailer; give the table as values='
                     % t.number)
            groups = (cout + 7) // 8
            line.group_requant = (length, groups, entries // groups, final_requant_at(kind, k))
            length += 4 * groups
    elif kind in ('add', 'cat'):
        line.args = (line.int('hi'), line.int('lo'))
        entries, length = (1 if kind == 'add' else 2), 3
    elif kind == 'sigmoid':
        line.args = ()
        entries, length = 1, 1
    else:
        fail(line.no, 'unknown builder %s' % kind)
    if s.entries != entries:
        fail(line.no, 'set %d has %d entries, build %s fills %d'
             % (s.number, s.entries, kind, entries))
    if t.length != length:
        fail(line.no, 'table %d has %d bytes, build %s reads %d'
             % (t.number, t.length, kind, length))


# --------------------------------------------------------------------------
# Checking: the graph, following the sizes as the drivers change them


OPS = ('conv', 'dw', 'add', 'clip', 'cat', 'max', 'up', 'sig', 'flat')
SET_KIND = {'conv': 'conv', 'dw': 'dw', 'add': 'add', 'cat': 'cat', 'sig': 'sigmoid',
            'clip': 'point', 'max': 'point'}


class Call:
    pass


def check_graph(net):
    size = None                      # what ai_sizex/ai_sizey hold
    written = {'input': None}
    order = []
    calls = []
    for number, line in enumerate(net.calls, start=1):
        c = Call()
        c.number, c.line, c.note = number, line, line.note
        if len(line.words) != 1 or line.words[0] not in OPS:
            fail(line.no, 'call <op> with op one of %s' % ', '.join(OPS))
        c.op = op = line.words[0]
        c.out = out_map(net, line, written)
        c.ins = [in_map(net, line, 'in', written)]
        if op in ('add', 'cat'):
            c.ins.append(in_map(net, line, 'in2', written))
        c.set = None
        if op in SET_KIND:
            number_text = line.int('set')
            c.set = net.set_of.get(number_text)
            if c.set is None:
                fail(line.no, 'set %d has no set line' % number_text)
            setup = c.set.setup
            if setup is None or setup.kind != SET_KIND[op]:
                fail(line.no, '%s needs a set filled by %s' % (op, SET_KIND[op]))
        size_text = line.text('size')
        if size_text == 'keep':
            c.size = None
            if size is None:
                fail(line.no, 'size=keep before any size is known')
        else:
            m = re.fullmatch(r'(\d+)x(\d+)', size_text)
            if not m:
                fail(line.no, 'size=<W>x<H> or size=keep')
            c.size = size = (int(m.group(1)), int(m.group(2)))
        shape_in = written[c.ins[0]] if c.ins[0] != 'input' else None
        if shape_in is not None and shape_in != size:
            fail(line.no, 'the sizes hold %dx%d but %s is %dx%d' % (size + (c.ins[0],) + shape_in))
        c.in_size = size
        size = c.new_size = apply_op(net, c, line, size, written)
        line.finish()
        out = net.map_of[c.out]
        if size[1] > 1 and out.row:
            fail(line.no, '%s is a one-row map' % c.out)
        rows = 1 if out.row else out.stride_bytes // 8
        if size[0] < 1 or size[0] * out.lanes > out.stride_bytes or not 1 <= size[1] <= rows:
            fail(line.no, 'a %dx%d map does not fit the region of %s' % (size + (c.out,)))
        out.shape = size
        out.data_bytes = size[1] * out.groups * out.stride_bytes
        written[c.out] = size
        order.append(out)
        calls.append(c)
    plan_order = [m for m in net.maps if m.shape is not None]
    if plan_order != order:
        first = next(i for i, (a, b) in enumerate(zip(plan_order, order)) if a is not b)
        fail(order[first].line.no, 'maps must be listed in the order the graph writes them: '
             '%s is written before %s' % (order[first].name, plan_order[first].name))
    net.graph = calls
    # The final copy.
    line, name, exponent = net.output
    if name not in written or name == 'input':
        fail(line.no, 'output reads %s, which no call writes' % name)
    final = net.map_of[name]
    if final.shape[1] != 1 or not final.row:
        fail(line.no, 'the output map must be a one-row map')
    net.output_map, net.output_exponent = final, exponent
    net.output_cells = final.shape[0]


def out_map(net, line, written):
    name = line.text('out')
    if name not in net.map_of:
        fail(line.no, 'map %s has no map line' % name)
    if name in written:
        fail(line.no, 'map %s is written twice' % name)
    return name


def in_map(net, line, key, written):
    name = line.text(key)
    if name not in written:
        fail(line.no, '%s reads %s before any call writes it' % (key, name))
    return name


def stride_value(net, line, key, maps, default=None):
    """Checks a stride field against the maps it must match; returns C++."""
    text = line.text(key, default)
    if text == 'in':
        net.uses_in_stride = True
        code = 'in_stride'
    elif text == 'out':
        net.uses_out_stride = True
        code = 'out_stride'
    else:
        code = str(line.int(key, default))
    for m in maps:
        actual = 'in' if m == 'input' else str(net.map_of[m].stride)
        if actual != text:
            fail(line.no, '%s=%s but %s has the stride %s' % (key, text, m, actual))
    return code


def channels_of(net, name):
    return 3 if name == 'input' else net.map_of[name].channels


def expect_channels(net, line, name, channels):
    if channels_of(net, name) != channels:
        fail(line.no, '%s has %d channels, the call says %d'
             % (name, channels_of(net, name), channels))


def apply_op(net, c, line, size, written):
    """Fills c.args (C++ argument texts after dst/src) and returns the size after."""
    op = c.op
    w, h = size
    out, src = c.out, c.ins[0]
    if op in ('conv', 'dw'):
        k = line.int('k')
        if op == 'conv':
            cin, cout = line.int('cin'), line.int('cout')
        else:
            cin = cout = line.int('c')
        step, pad = line.int('step'), line.int('pad')
        build = c.set.setup
        if build.args[:3] != (k, cin, cout):
            fail(line.no, 'set %d was built for k=%d %d->%d' % ((c.set.number,) + build.args[:3]))
        if step < 1 or pad < 0:
            fail(line.no, 'step at least 1, pad not negative')
        expect_channels(net, line, src, cin)
        expect_channels(net, line, out, cout)
        sin = stride_value(net, line, 'sin', [src])
        sout = stride_value(net, line, 'sout', [out])
        c.args = [str(k), str(cin), str(cout), str(step), str(pad), sin, sout]
        c.numbers = [k, cin, cout, step, pad]
        wo, ho = (w + 2 * pad - k) // step + 1, (h + 2 * pad - k) // step + 1
        c.macs = wo * ho * cout * k * k * (1 if op == 'dw' else cin)
        return ((w + 2 * pad - k) // step + 1, (h + 2 * pad - k) // step + 1)
    if op in ('add', 'clip', 'sig'):
        ch = line.int('c')
        for m in c.ins + [out]:
            expect_channels(net, line, m, ch)
        if op == 'sig':
            stride = stride_value(net, line, 'stride', c.ins + [out], '512')
        else:
            stride = stride_value(net, line, 'stride', c.ins + [out])
        if op == 'clip':
            c.args = [float_literal(line, 'lo'), float_literal(line, 'hi'), str(ch), stride]
            c.bounds = c.args[:2]
        else:
            c.args = [str(ch), stride]
        c.numbers = [ch]
        if op == 'add' and written[c.ins[1]] != size:
            fail(line.no, 'both operands of an add have the same size')
        return size
    if op == 'cat':
        mode = line.int('mode')
        c1, c2 = line.int('c1'), line.int('c2')
        h1, h2, w2 = line.int('h1'), line.int('h2'), line.int('w2')
        w1_text = line.text('w1')
        if w1_text == 'x':
            w1_code, w1 = 'ai_sizex', w
        else:
            w1 = line.int('w1')
            w1_code = str(w1)
        stride = stride_value(net, line, 'stride', c.ins + [out])
        expect_channels(net, line, c.ins[0], c1)
        expect_channels(net, line, c.ins[1], c2)
        (wa, ha), (wb, hb) = written[c.ins[0]], written[c.ins[1]]
        if mode == 1:
            expect_channels(net, line, out, c1 + c2)
            if not ((wa, ha) == (wb, hb) == (w, h) == (w1, h1) == (w2, h2)):
                fail(line.no, 'a channel join needs both inputs at the current size')
            new = size
        else:
            expect_channels(net, line, out, c1)
            if c1 != c2 or (w1, w2) != (wa, wb) or ha != h or hb != h:
                fail(line.no, 'a row join needs the inputs\' channels, widths and the current height')
            new = (w1 + w2, h)
        c.args = [str(c1), w1_code, str(h1), str(c2), str(w2), str(h2), str(mode), stride]
        c.numbers = [c1, w1, h1, c2, w2, h2, mode]
        return new
    if op == 'max':
        k, ch, pad, step = line.int('k'), line.int('c'), line.int('pad'), line.int('step', 1)
        expect_channels(net, line, src, ch)
        expect_channels(net, line, out, ch)
        sin = stride_value(net, line, 'sin', [src], '512')
        sout = stride_value(net, line, 'sout', [out], '512')
        if step < 1 or pad < 0 or k not in (1, 2, 3, 5, 9, 13):
            fail(line.no, 'kernel 1, 2, 3, 5, 9 or 13, step at least 1, pad not negative')
        c.args = [str(k), str(ch), str(step), str(pad), sin, sout]
        c.numbers = [k, ch, step, pad]
        return ((w + 2 * pad - k) // step + 1, (h + 2 * pad - k) // step + 1)
    if op == 'up':
        ch, factor = line.int('c'), line.int('factor', 2)
        expect_channels(net, line, src, ch)
        expect_channels(net, line, out, ch)
        if not 1 <= factor <= 15:
            fail(line.no, 'factor 1 to 15')
        sin = stride_value(net, line, 'sin', [src], '512')
        sout = stride_value(net, line, 'sout', [out], '512')
        c.args = [str(ch), str(factor), '0', sin, sout]
        c.numbers = [ch, factor, 0]
        return (w * factor, h * factor)
    if op == 'flat':
        ch = line.int('c')
        new_width, form = line.int('new_width', ch), line.int('form', 3)
        expect_channels(net, line, src, ch)
        expect_channels(net, line, out, ch)
        if form == 2:
            fail(line.no, 'form 2 (channel planes) writes no map of this layout')
        sin = stride_value(net, line, 'sin', [src])
        sout = stride_value(net, line, 'sout', [out])
        c.args = [str(ch), str(new_width), str(form), sin, sout]
        c.numbers = [ch, new_width, form]
        return (w * h, 1)
    raise AssertionError(op)


def float_literal(line, key):
    text = line.text(key)
    try:
        float(text)
    except ValueError:
        fail(line.no, '%s=%s is not a number' % (key, text))
    if not re.fullmatch(r'-?\d+(\.\d*)?([eE][-+]?\d+)?', text):
        fail(line.no, '%s=%s: write floats as plain decimals' % (key, text))
    if '.' not in text and 'e' not in text.lower():
        text += '.0'
    return text + 'f'


def check(net):
    check_setup(net)
    check_graph(net)
    unfilled = [t for t in net.tables if all(l.table is not t for l in net.setup)]
    if unfilled:
        fail(unfilled[0].line.no, 'table %d is read by no build or point line' % unfilled[0].number)


# --------------------------------------------------------------------------
# Writing


DRIVERS = {
    'conv': ('zorv_conv2d', 'layers/accel/conv2d.h'),
    'dw': ('zorv_depthwiseconv2d', 'layers/accel/depthwise.h'),
    'add': ('zorv_add', 'layers/accel/add.h'),
    'clip': ('zorv_clip', 'layers/accel/host_ops.h'),
    'cat': ('zorv_cat', 'layers/accel/cat.h'),
    'max': ('zorv_maxpool2d', 'layers/accel/pool.h'),
    'up': ('zorv_upsample', 'layers/accel/pool.h'),
    'sig': ('zorv_sigmoid', 'layers/accel/lut_act.h'),
    'flat': ('zorv_reshape', 'layers/accel/host_ops.h'),
}
BUILDERS = {
    'conv': ('make_conv2d_param', 'params/conv_param.h'),
    'dw': ('make_depthwiseconv2d_param', 'params/depthwise_param.h'),
    'add': ('make_add_param', 'params/add_param.h'),
    'cat': ('make_cat_param', 'params/cat_param.h'),
    'sigmoid': ('make_sigmoid_lut', 'params/lut_tables.h'),
}


def signed(v):
    return v - 256 if v > 127 else v


def standin_fill(t):
    """Stand-in tables filled at set-up rather than written out as literals."""
    return t.values is None


def include_path(path):
    rel = os.path.relpath(os.path.abspath(path), REPO_ROOT)
    return os.path.basename(path) if rel.startswith('..') else rel


def command_line(args):
    words = ['tools/gen_model.py', include_path(args.net)]
    if args.tables:
        words += ['--tables', include_path(args.tables)]
    words += ['--cpp', include_path(args.cpp), '--header', include_path(args.header)]
    if args.tables_cpp:
        words += ['--tables-cpp', include_path(args.tables_cpp)]
    if args.namespace:
        words += ['--namespace', args.namespace]
    if args.call_hook:
        words.append('--call-hook')
    if args.reuse_regions:
        words.append('--reuse-regions')
    return ' '.join(words)


def banner(args, what):
    return ['// %s' % what,
            '// Generated by tools/gen_model.py from %s; do not edit.' % include_path(args.net),
            '// Regenerate with: %s' % command_line(args),
            '']


def open_namespace(args):
    return ['namespace %s {' % args.namespace, ''] if args.namespace else []


def close_namespace(args):
    return ['}  // namespace %s' % args.namespace] if args.namespace else []


def table_decl(t):
    const = '' if standin_fill(t) else 'const '
    return '%sint8_t parameter_%d[%d]' % (const, t.number, t.length)


def wrap_words(words, indent='    ', width=100):
    out, line = [], indent
    for word in words:
        if len(line) + len(word) + 1 > width:
            out.append(line.rstrip())
            line = indent
        line += word + ' '
    if line.strip():
        out.append(line.rstrip())
    return out


def wrap_values(values, indent='    ', width=100):
    return wrap_words(['%d,' % signed(v) for v in values], indent, width)


def gen_header(net, args):
    o = banner(args, 'The %s network: memory plan, parameter set-up and graph.'
               % (net.name or 'generated'))
    o += ['#pragma once', '', '#include <cstdint>', '', '#include "model/layer_table.h"', '']
    o += open_namespace(args)
    o += ['// Current map width and height, passed to every driver by address.',
          'extern int ai_sizex;', 'extern int ai_sizey;', '']
    if args.call_hook:
        o += ['// Called after every layer call with its number (1 to %d) when set.' % len(net.graph),
              'extern void (*after_call)(int call_number);', '']
    o += ['inline constexpr int kModelCalls = %d;' % len(net.graph),
          '// The output tensor: cells of values, packed.',
          'inline constexpr int kModelOutputCells = %d;' % net.output_cells,
          'inline constexpr int kModelOutputValues = %d;' % net.output_map.channels, '']
    o += ['// Feature maps, in plan order.']
    o += ['extern int8_t* %s;' % m.name for m in net.maps]
    o += ['', '// First address after the maps (a reserved slot), and after the last slot.',
          'extern int8_t* para_output;', 'extern int8_t* para_cat;', '',
          '// Parameter sets: one 768-byte slot per entry.']
    o += ['extern int8_t* para_%d[%d];' % (s.number, s.entries) for s in net.sets]
    o += ['', '// Weight tables.']
    o += ['extern %s;' % table_decl(t) for t in net.tables]
    if net.output_exponent is not None:
        o += ['extern const int8_t parameter_output[1];']
    o += ['', '// Every layer call: its maps, sizes, set, table and arguments.',
          'extern const kvra::LayerCall kModelLayers[kModelCalls];']
    if args.reuse_regions:
        o += ['',
              '// How make_param() lays out the maps: kShared (the default) lets a map take',
              '// over the region of maps that no later call reads, so that after a pass',
              '// only the output map is sure to hold its values; kEveryMapKept gives every',
              '// map a region of its own, as a dump of every map after the pass needs.',
              'extern kvra::MapLayout map_layout;']
        make_doc = ['// Lays out every feature map from ai_param upward as map_layout says and',
                    '// builds all parameter sets.  Needs ai_init() and set_ram_map() first.']
    else:
        make_doc = ['// Lays out every feature map from ai_param upward and builds all parameter',
                    '// sets.  Needs ai_init() and set_ram_map() first.']
    o += [''] + make_doc + ['void make_param();', '',
          '// Runs the whole network on the input tensor and fills the output tensor.',
          'void models(int8_t* input, int width, int height, int8_t* output, int in_stride,',
          '            int out_stride);', '']
    o += close_namespace(args)
    return '\n'.join(o) + '\n'


def gen_tables(net, args, standalone):
    """Literal tables (and parameter_output); standalone adds includes."""
    o = []
    if standalone:
        o += banner(args, 'Weight tables of the %s network.' % (net.name or 'generated'))
        o += ['#include "%s"' % include_path(args.header), '', '#include <cstdint>', '']
        o += open_namespace(args)
    for t in net.tables:
        if standin_fill(t):
            continue
        if t.length <= 16:
            o.append('%s = {%s};' % (table_decl(t), ', '.join(str(signed(v)) for v in t.values)))
        else:
            o += ['%s = {' % table_decl(t)] + wrap_values(t.values) + ['};']
    if net.output_exponent is not None:
        o.append('const int8_t parameter_output[1] = {%d};' % net.output_exponent)
    if standalone:
        o += [''] + close_namespace(args)
    return o


def gen_cpp(net, args):
    ops = sorted({c.op for c in net.graph})
    kinds = sorted({l.kind for l in net.setup if l.kind != 'point'})
    headers = sorted({DRIVERS[op][1] for op in ops} | {BUILDERS[k][1] for k in kinds}
                     | {'emu/ram_map.h', 'emu/ram_commit.h'})
    o = banner(args, 'The %s network: memory plan, parameter set-up and graph.'
               % (net.name or 'generated'))
    o += ['#include "%s"' % include_path(args.header), '']
    std_headers = ['cstddef', 'cstdint', 'cstring', 'iterator'] if args.reuse_regions \
        else ['cstdint', 'cstring']
    o += ['#include <%s>' % h for h in std_headers] + ['']
    o += ['#include "%s"' % h for h in headers]
    o += ['']
    o += open_namespace(args)
    o += ['int ai_sizex = 0;', 'int ai_sizey = 0;']
    if args.call_hook:
        o += ['void (*after_call)(int call_number) = nullptr;']
    if args.reuse_regions:
        o += ['kvra::MapLayout map_layout = kvra::MapLayout::kShared;']
    o += ['']
    o += ['int8_t* %s = nullptr;' % m.name for m in net.maps]
    o += ['', 'int8_t* para_output = nullptr;', 'int8_t* para_cat = nullptr;', '']
    o += ['int8_t* para_%d[%d] = {};' % (s.number, s.entries) for s in net.sets]
    o += ['']
    fills = [t for t in net.tables if standin_fill(t)]
    if fills:
        o += ['// Stand-in tables, filled by make_param.']
        o += ['%s;' % table_decl(t) for t in fills]
        o += ['']
    if not args.tables_cpp:
        o += gen_tables(net, args, False)
        o += ['']
    o += gen_layer_table(net)
    o += ['namespace {', '']
    o += gen_plan(net)
    if args.reuse_regions:
        o += gen_shared_plan(net)
    if fills:
        o += gen_standin(net, fills)
    o += ['const uint8_t* bytes_of(const int8_t* table) {',
          '  return reinterpret_cast<const uint8_t*>(table);', '}', '']
    o += gen_copy(net)
    if any(getattr(l, 'group_requant', None) for l in net.setup):
        o += GROUP_REQUANT
    o += ['}  // namespace', '']
    o += gen_make_param(net, fills, args.reuse_regions)
    o += gen_models(net, args)
    o += close_namespace(args)
    return '\n'.join(o) + '\n'


GROUP_REQUANT = [
    '// A layer built with requant=group: its table carries, after the trailer, the',
    '// acc_shift, acc_scale, bias_shift and bias_scale of every group of 8 output',
    '// channels.  They replace the trailer\'s bytes in the group\'s final block, the',
    '// only block whose requantisation reaches the output map.',
    'void set_group_requant(int8_t* const* para, const int8_t* group_bytes, int groups,',
    '                       int blocks_per_group, int requant_at) {',
    '  for (int g = 0; g < groups; ++g)',
    '    std::memcpy(para[(g + 1) * blocks_per_group - 1] + requant_at, group_bytes + 4 * g, 4);',
    '}', '']


def gen_plan(net):
    map_bytes = sum(m.bytes for m in net.maps)
    slots = sum(s.entries for s in net.sets)
    o = ['// Every map has a region of its own: G*S*(S/8) bytes for a two-dimensional',
         '// map of G channel groups at row stride S, G*S for a one-row map.  The regions',
         '// follow each other from ai_param in the order the graph writes the maps.',
         '// `written` is the part the graph writes: its rows times G*S.',
         '// %d maps, %d bytes, %d of them written.' % (len(net.maps), map_bytes,
                                                       sum(m.data_bytes for m in net.maps)),
         'struct MapRegion {', '  int8_t** map;', '  long bytes;', '  long written;', '};', '',
         'constexpr MapRegion kMapPlan[] = {']
    o += ['    {&%s, %d, %d},' % (m.name, m.bytes, m.data_bytes) for m in net.maps]
    o += ['};', '',
          '// After the reserved slot at para_output, every set takes one 768-byte slot',
          '// per entry, in ascending node number: %d sets, %d slots.' % (len(net.sets), slots),
          'constexpr long kSlotBytes = %d;' % SLOT_BYTES, '',
          'struct SetSlots {', '  int8_t** entries;', '  int count;', '};', '',
          'constexpr SetSlots kSlotPlan[] = {']
    o += ['    {para_%d, %d},' % (s.number, s.entries) for s in net.sets]
    o += ['};', '']
    return o


REGION_ALIGN = 4096                 # shared regions start on page offsets from ai_param


def map_lifetimes(net):
    """Per map written by the graph, (the call that writes it, the last call that
    reads it); the output map is read by the final copy, after the last call."""
    life = {}
    for c in net.graph:
        life[c.out] = [c.number, c.number]
        for name in c.ins:
            if name != 'input':
                life[name][1] = c.number
    life[net.output_map.name][1] = len(net.graph) + 1
    return life


def plan_shared_regions(net):
    """Offsets from ai_param of the maps in the shared layout, in plan order.

    Maps are placed in the order the graph writes them, each at the lowest
    aligned offset where the bytes the graph writes of it (its rows times its
    groups times its stride) overlap no such bytes of a map that is still to
    be read by its writer or a later call: the writer's own inputs stay intact
    while it runs, and bytes are taken over only after their map's last
    reader.  The drivers touch no row of a map beyond those (the pass over
    poisoned memory in tests/memory_plan shows it for the shipped network).
    Maps the graph never writes are never touched and sit at offset 0."""
    life = map_lifetimes(net)
    placed = []                      # (offset, end, map) of maps placed so far
    offsets = {}
    for c in net.graph:
        m = net.map_of[c.out]
        busy = sorted((a, e) for a, e, other in placed if life[other.name][1] >= c.number)
        size = -(-m.data_bytes // REGION_ALIGN) * REGION_ALIGN
        at = 0
        for a, e in busy:
            if at + size <= a:
                break
            at = max(at, -(-e // REGION_ALIGN) * REGION_ALIGN)
        offsets[m.name] = at
        placed.append((at, at + m.data_bytes, m))
    for i, (a, e, m) in enumerate(placed):
        for b, f, n in placed[:i]:
            overlap_in_time = life[n.name][1] >= life[m.name][0]
            if overlap_in_time and a < f and b < e:
                raise AssertionError('shared plan: %s overlaps %s' % (m.name, n.name))
    return [offsets.get(m.name, 0) for m in net.maps]


def shared_commits(net, offsets):
    """The written bytes of the shared layout as merged [begin, end) spans."""
    spans = sorted((o, o + m.data_bytes) for o, m in zip(offsets, net.maps) if m.data_bytes)
    merged = []
    for b, e in spans:
        if merged and b <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], e)
        else:
            merged.append([b, e])
    return merged


def gen_shared_plan(net):
    offsets = plan_shared_regions(net)
    commits = shared_commits(net, offsets)
    # Even a map's whole region, from its shared offset, stays among the maps'
    # own regions, where the slots do not start.
    assert max(o + m.bytes for o, m in zip(offsets, net.maps)) <= sum(m.bytes for m in net.maps)
    o = ['// The shared layout: map i of kMapPlan at ai_param + kSharedOffsets[i].  In the',
         '// order the graph writes them, each map takes the lowest page offset where the',
         '// bytes written of it overlap none of a map that its writer or a later call',
         '// still reads (tools/gen_model.py, plan_shared_regions): %d bytes, all'
         % commits[-1][1],
         '// committed, against %d for the maps\' own regions.'
         % sum(m.data_bytes for m in net.maps),
         'constexpr long kSharedOffsets[] = {']
    o += wrap_words(['%d,' % v for v in offsets])
    o += ['};', 'static_assert(std::size(kSharedOffsets) == std::size(kMapPlan));', '',
          'struct SharedSpan {', '  long begin;', '  long end;', '};', '',
          'constexpr SharedSpan kSharedCommits[] = {']
    o += wrap_words(['{%d, %d},' % (b, e) for b, e in commits])
    o += ['};', '']
    return o


LAYER_OPS = {'conv': 'kConv', 'dw': 'kDepthwise', 'add': 'kAdd', 'clip': 'kClip', 'cat': 'kCat',
             'max': 'kMaxPool', 'up': 'kUpsample', 'sig': 'kSigmoid', 'flat': 'kFlatten'}


def layer_map(net, name, size):
    """The initialiser of a kvra::LayerMap."""
    if name == 'input':
        exponent, float_name = net.input_meaning or (None, None)
        data, channels, stride = 'nullptr', 3, 'kvra::kStrideIn'
    else:
        m = net.map_of[name]
        exponent, float_name = m.exponent, m.float_name
        data, channels = '&%s' % name, m.channels
        stride = 'kvra::kStrideOut' if m.stride == 'out' else str(m.stride)
    return '{"%s", %s, %d, %d, %d, %s, %s, %s}' % (
        name, data, channels, size[0], size[1], stride,
        'kvra::kNoExponent' if exponent is None else str(exponent),
        'nullptr' if float_name is None else '"%s"' % float_name)


def build_args(setup):
    """out_mult, add_mult, hi and lo of a call's build line."""
    if setup is None or setup.kind in ('point', 'sigmoid'):
        return [0, 0, 0, 0]
    if setup.kind in ('conv', 'dw'):
        return list(setup.args[3:7])
    return [0, 0] + list(setup.args[:2])


def gen_layer_table(net):
    o = ['const kvra::LayerCall kModelLayers[kModelCalls] = {']
    for c in net.graph:
        ins = [layer_map(net, i, c.in_size) for i in c.ins]
        if len(ins) == 1:
            ins.append('{}')
        setup = c.set.setup if c.set is not None else None
        numbers = c.numbers + [0] * (7 - len(c.numbers))
        bounds = getattr(c, 'bounds', ['0.0f', '0.0f'])
        o += ['    {%d, kvra::LayerOp::%s, "%s",' % (c.number, LAYER_OPS[c.op], DRIVERS[c.op][0]),
              '     %s,' % layer_map(net, c.out, c.new_size),
              '     %d, {%s, %s},' % (len(c.ins), ins[0], ins[1]),
              '     %d, %d, %s, %d, %s, %d,' % (
                  c.in_size[0], c.in_size[1],
                  'nullptr' if c.set is None else 'para_%d' % c.set.number,
                  0 if c.set is None else c.set.entries,
                  'nullptr' if setup is None else 'parameter_%d' % setup.table.number,
                  0 if setup is None else setup.table.length),
              '     {%s}, %s, %s, %s, %d},' % (
                  ', '.join(str(v) for v in numbers), ', '.join(str(v) for v in build_args(setup)),
                  bounds[0], bounds[1], getattr(c, 'macs', 0))]
    o += ['};', '']
    return o


def gen_standin(net, fills):
    o = ['// Stand-in weights: a linear congruential sequence per table, seeded by the',
         '// table number and folded into -7..7 so that sums stay moderate; tables with',
         '// a trailer end in the requantisation bytes given for them.',
         'struct StandinTable {', '  int8_t* bytes;', '  int length;', '  uint32_t seed;',
         '  bool has_trailer;', '  int8_t trailer[8];', '};', '',
         'const StandinTable kStandinTables[] = {']
    for t in fills:
        if t.trailer is None:
            o.append('    {parameter_%d, %d, %du, false, {}},' % (t.number, t.length, t.number))
        else:
            o.append('    {parameter_%d, %d, %du, true, {%s}},'
                     % (t.number, t.length, t.number, ', '.join(str(signed(v)) for v in t.trailer)))
    o += ['};', '',
          'void fill_standin_tables() {',
          '  for (const StandinTable& table : kStandinTables) {',
          '    uint32_t state = table.seed * 2654435761u + 12345u;',
          '    for (int i = 0; i < table.length; ++i) {',
          '      state = state * 1664525u + 1013904223u;',
          '      table.bytes[i] = static_cast<int8_t>(static_cast<int>((state >> 24) % 15u) - 7);',
          '    }',
          '    if (table.has_trailer) std::memcpy(table.bytes + table.length - 8, table.trailer, 8);',
          '  }', '}', '']
    return o


def gen_copy(net):
    final = net.output_map
    return ['// The final copy: cell i, value v of the output tensor is lane v mod 8 of',
            '// pixel i in channel group v/8 of %s, whose groups lie out_stride apart.' % final.name,
            '// The cell count is what the last call left in ai_sizex, never more than',
            '// the output tensor holds.',
            '// Whole groups of eight values move as one 8-byte copy each, the last',
            '// group\'s values one by one.',
            'void copy_output(int8_t* output, int out_stride) {',
            '  const int cells = ai_sizex < kModelOutputCells ? ai_sizex : kModelOutputCells;',
            '  for (int i = 0; i < cells; ++i) {',
            '    int8_t* to = output + kModelOutputValues * i;',
            '    const int8_t* from = %s + %d * i;' % (final.name, final.lanes),
            '    int v = 0;',
            '    for (; v + 8 <= kModelOutputValues; v += 8)',
            '      std::memcpy(to + v, from + static_cast<long>(out_stride) * (v / 8), 8);',
            '    for (; v < kModelOutputValues; ++v)',
            '      to[v] = from[static_cast<long>(out_stride) * (v / 8) + v % 8];',
            '  }', '}', '']


def gen_make_param(net, fills, reuse_regions):
    if reuse_regions:
        lay_out = ['void make_param() {',
                   '  // The slots follow the maps\' own regions in either layout, and the',
                   '  // shared layout lies inside them.',
                   '  const bool shared = map_layout == kvra::MapLayout::kShared;',
                   '  int8_t* next = ai_param;',
                   '  for (std::size_t i = 0; i < std::size(kMapPlan); ++i) {',
                   '    const MapRegion& region = kMapPlan[i];',
                   '    *region.map = shared ? ai_param + kSharedOffsets[i] : next;',
                   '    next += region.bytes;',
                   '  }',
                   '  para_output = next;', '']
        commit = ['  // The pass writes its maps for the first time and the builders below',
                  '  // fill the slots: commit both now rather than page by page.',
                  '  if (shared) {',
                  '    for (const SharedSpan& span : kSharedCommits)',
                  '      kvra::commit_ram(ai_param + span.begin, ai_param + span.end);',
                  '  } else {',
                  '    for (const MapRegion& region : kMapPlan)',
                  '      kvra::commit_ram(*region.map, *region.map + region.written);',
                  '  }',
                  '  kvra::commit_ram(para_output, para_cat + kSlotBytes);', '']
    else:
        lay_out = ['void make_param() {',
                   '  int8_t* next = ai_param;',
                   '  for (const MapRegion& region : kMapPlan) {',
                   '    *region.map = next;',
                   '    next += region.bytes;',
                   '  }',
                   '  para_output = next;', '']
        commit = ['  // The pass writes its maps for the first time and the builders below',
                  '  // fill the slots: commit both now rather than page by page.',
                  '  for (const MapRegion& region : kMapPlan)',
                  '    kvra::commit_ram(*region.map, *region.map + region.written);',
                  '  kvra::commit_ram(para_output, para_cat + kSlotBytes);', '']
    o = lay_out + ['  int8_t* slot = para_output;',
                   '  for (const SetSlots& set : kSlotPlan) {',
                   '    for (int e = 0; e < set.count; ++e) {',
                   '      slot += kSlotBytes;',
                   '      set.entries[e] = slot;',
                   '    }',
                   '  }',
                   '  para_cat = slot + kSlotBytes;', ''] + commit
    if fills:
        o += ['  fill_standin_tables();', '']
    o += ['  // Builders in ascending node number; the sets of clamps and poolings point',
          '  // at their one-byte tables instead of a slot.']
    for l in net.setup:
        n, t = l.set.number, l.table.number
        if l.kind == 'point':
            o.append('  para_%d[0] = const_cast<int8_t*>(parameter_%d);' % (n, t))
        else:
            args = ['bytes_of(parameter_%d)' % t, 'para_%d' % n] + [str(a) for a in l.args]
            o.append('  %s(%s);' % (BUILDERS[l.kind][0], ', '.join(args)))
            if getattr(l, 'group_requant', None):
                o.append('  set_group_requant(para_%d, parameter_%d + %d, %d, %d, %d);'
                         % ((n, t) + l.group_requant))
    o += ['}', '']
    return o


def gen_models(net, args):
    o = ['void models(int8_t* input, int width, int height, int8_t* output, int in_stride,',
         '            int out_stride) {']
    if not net.uses_in_stride:
        o.append('  (void)in_stride;')
    o += ['  ai_sizex = width;', '  ai_sizey = height;']
    for c in net.graph:
        o.append('')
        o.append('  // %d%s' % (c.number, (': ' + c.note) if c.note else ''))
        if c.size is not None:
            o.append('  ai_sizex = %d;' % c.size[0])
            o.append('  ai_sizey = %d;' % c.size[1])
        args_after_sizes = list(c.args)
        if c.set is not None:
            # The clip takes its bounds before its set; every other driver takes
            # the set right after the sizes.
            at = 2 if c.op == 'clip' else 0
            args_after_sizes.insert(at, 'para_%d' % c.set.number)
        words = [c.out] + c.ins + ['&ai_sizex', '&ai_sizey'] + args_after_sizes
        o.append('  %s(%s);' % (DRIVERS[c.op][0], ', '.join(words)))
        if args.call_hook:
            o.append('  if (after_call != nullptr) after_call(%d);' % c.number)
    o += ['', '  copy_output(output, out_stride);', '}', '']
    return o


def summary(net):
    map_bytes = sum(m.bytes for m in net.maps)
    data = sum(m.data_bytes for m in net.maps)
    slots = sum(s.entries for s in net.sets)
    table_bytes = sum(t.length for t in net.tables)
    return ('%d maps, %d bytes (%d of data); %d sets, %d slots + 1 reserved = %d bytes; '
            '%d tables, %d bytes; %d calls, %d output cells'
            % (len(net.maps), map_bytes, data, len(net.sets), slots, (slots + 1) * SLOT_BYTES,
               len(net.tables), table_bytes, len(net.graph), net.output_cells))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('net', help='the network description, <name>.net')
    ap.add_argument('--tables', help='the binary tables (default: <name>.tables beside it)')
    ap.add_argument('--cpp', required=True, help='C++ file of plan, set-up and graph')
    ap.add_argument('--header', required=True, help='C++ header of the declarations')
    ap.add_argument('--tables-cpp', help='C++ file for the weight tables')
    ap.add_argument('--namespace', help='C++ namespace of the generated symbols')
    ap.add_argument('--call-hook', action='store_true', help='emit the after_call hook')
    ap.add_argument('--reuse-regions', action='store_true',
                    help='lay the maps out by liveness unless every map must be kept')
    ap.add_argument('--check', action='store_true', help='compare with the files instead')
    args = ap.parse_args(argv)
    if args.namespace and not re.fullmatch(r'[A-Za-z_]\w*(::[A-Za-z_]\w*)*', args.namespace):
        ap.error('--namespace takes a C++ namespace name')
    try:
        with open(args.net) as f:
            net = parse(f.read())
        if net.standin:
            if args.tables:
                fail(0, 'the description asks for stand-in tables; --tables has no use')
        else:
            read_tables(net, args.tables or os.path.splitext(args.net)[0] + '.tables')
        check(net)
    except (DescriptionError, OSError) as e:
        print('%s: %s' % (args.net, e), file=sys.stderr)
        return 2
    outputs = [(args.header, gen_header(net, args)), (args.cpp, gen_cpp(net, args))]
    if args.tables_cpp:
        outputs.append((args.tables_cpp, '\n'.join(gen_tables(net, args, True)) + '\n'))
    if args.check:
        stale = []
        for path, text in outputs:
            try:
                with open(path) as f:
                    if f.read() == text:
                        continue
            except OSError:
                pass
            stale.append(path)
        for path in stale:
            print('stale: %s (regenerate with: %s)' % (path, command_line(args)))
        return 1 if stale else 0
    for path, text in outputs:
        with open(path, 'w') as f:
            f.write(text)
    print(summary(net))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
