"""Bit-exact numpy model of the layer library's drivers and builders: engine
(the arithmetic of one run), sums (exact convolution sums), tables (what the
builders make of a layer's bytes) and ops (one function per driver)."""
