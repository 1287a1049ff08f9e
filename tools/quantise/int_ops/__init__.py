"""Bit-exact numpy model of the layer library's drivers and builders: engine
(the arithmetic of one run), sums (exact convolution sums), tables (what the
builders make of a layer's bytes) and ops (one function per driver)."""


def model(kind):
    """The integer model of one of tools/compile's operator kinds, as a
    function f(op, xs, q, p, pre) of its op, input maps, quantised
    parameters and exponents, or None where the compiler keeps its own."""
    from . import ops, tables

    def avg(op, xs, q, p, pre):
        return ops.avgpool2d(xs[0], op.attrs['k'], op.attrs['stride'], op.attrs['pad'])

    def softmax(op, xs, q, p, pre):
        return ops.softmax(xs[0], tables.softmax_lut(p[op.ins[0]]), xs[0].shape[2])

    def lut(op, xs, q, p, pre):
        return ops.lut(xs[0], q[op.out])

    def maxpool(op, xs, q, p, pre):
        return ops.maxpool2d(xs[0], op.attrs['k'], op.attrs['step'], op.attrs['pad'])

    def up(op, xs, q, p, pre):
        return ops.upsample(xs[0], op.attrs.get('factor', 2))

    return {'avg': avg, 'softmax': softmax, 'lut': lut, 'max': maxpool, 'up': up}.get(kind)
