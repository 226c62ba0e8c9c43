"""Buffers that end exactly where their data ends, so that AddressSanitizer sees any access
past the end of an operand.

Each buffer is one allocation from the C allocator, on a 64-byte boundary as XLA's buffers
are, of `offset` + `nbytes` bytes (at least 1): the data starts `offset` bytes past the
boundary and its last byte is the allocation's last. Under AddressSanitizer (the process has
its poisoning interface) the allocator's redzone follows the data, and the bytes before an
offset buffer and the one byte that an empty allocation holds are poisoned too: no byte
outside the data may be touched. Elsewhere the same buffers are plain allocations.

- `array(shape, dtype, offset)`: a NumPy array in such a buffer; the buffer is freed with
  the last array that refers to it.
- `Memory`: buffers of raw operands for a call frame, freed together by `release()`."""

import ctypes

import numpy as np

_LIBC = ctypes.CDLL(None)
_LIBC.posix_memalign.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t,
                                 ctypes.c_size_t]
_LIBC.free.argtypes = [ctypes.c_void_p]
try:
    _POISON = _LIBC["__asan_poison_memory_region"]
    _UNPOISON = _LIBC["__asan_unpoison_memory_region"]
    _POISON.argtypes = _UNPOISON.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
except AttributeError:
    _POISON = _UNPOISON = None

BOUNDARY = 64


def _allocate(nbytes, offset):
    """(block, length): a block of offset + nbytes bytes (at least 1) on a 64-byte boundary,
    poisoned outside [block + offset, block + offset + nbytes)."""
    total = offset + nbytes
    length = max(total, 1)
    block = ctypes.c_void_p()
    if _LIBC.posix_memalign(ctypes.byref(block), BOUNDARY, length) != 0:
        raise MemoryError(f"cannot allocate {total} bytes")
    if _POISON:
        if offset:
            _POISON(block.value, offset)
        if total == 0:
            _POISON(block.value, 1)
    return block.value, length


def _free(block, length):
    if _UNPOISON:
        _UNPOISON(block, length)
    _LIBC.free(block)


class _Buffer:
    """Owns one allocation and shows its data to NumPy as bytes; arrays made from it keep it
    (as their base) until the last of them is gone."""

    def __init__(self, nbytes, offset):
        self._block, self._length = _allocate(nbytes, offset)
        self.__array_interface__ = {"shape": (nbytes,), "typestr": "|u1", "version": 3,
                                    "data": (self._block + offset, False)}

    def __del__(self):
        _free(self._block, self._length)


def array(shape, dtype, offset=0):
    """An uninitialised C-contiguous array of `shape` whose data starts `offset` bytes past a
    64-byte boundary and ends where its allocation ends."""
    dtype = np.dtype(dtype)
    shape = (int(shape),) if np.ndim(shape) == 0 else tuple(int(d) for d in shape)
    nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    return np.asarray(_Buffer(nbytes, offset)).view(dtype).reshape(shape)


class Memory:
    """Buffers of raw operands, each exactly as large as its operand (on a 64-byte boundary
    plus the operand's offset), freed together. An operand has `nbytes`, `offset` and `data`
    (an array of its bytes, or None)."""

    def __init__(self):
        self.blocks = []

    def place(self, operand, fill):
        """Allocates the operand's buffer; writes its data, or `fill` bytes."""
        block, length = _allocate(operand.nbytes, operand.offset)
        self.blocks.append((block, length))
        address = block + operand.offset
        if operand.data is not None and operand.data.nbytes == operand.nbytes:
            data = np.ascontiguousarray(operand.data)
            ctypes.memmove(address, data.ctypes.data, operand.nbytes)
        else:
            ctypes.memset(address, fill, operand.nbytes)
        return address

    def release(self):
        for block, length in self.blocks:
            _free(block, length)
        self.blocks.clear()
