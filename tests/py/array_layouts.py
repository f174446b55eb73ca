"""Array layouts the float readers must take as they take plain ones."""


def unaligned(np, m):
    """The same values in a C-contiguous array one byte past an aligned
    start: a buffer may begin anywhere."""
    raw = np.zeros(m.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(m.dtype).reshape(m.shape)
    out[...] = m
    assert not out.flags.aligned
    return out
