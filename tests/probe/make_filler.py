#!/usr/bin/python3
"""Writes the kernel-like filler of the large probe kernel: bytes that
compress like a kernel's rather than like zeros, the same on every run.

  make_filler.py TEXT-OUT TEXT-BYTES DATA-OUT DATA-BYTES

Text-like filler: functions of x86-64 instructions drawn from a table of
common encodings (moves, arithmetic, compares, branches, calls with
varying targets, stack frames), the registers and fields skewed as a
compiler's are and half of the basic blocks taken from a pool of common
idioms, each function padded to 16 bytes with int3 as a linker leaves them. Data-like filler: records of kernel pointers, small integers,
flag words, zero runs and identifier strings.
"""

import random
import struct
import sys

SEED = 0x6b65726e

# Register numbers weighted by how often compiled code names them: rax, rdi,
# rsi, rdx, rbx, rcx, rbp (never rsp).
REGS = (0,) * 6 + (7,) * 4 + (6,) * 3 + (2,) * 2 + (3,) * 2 + (1,) + (5,)
BLOCK_POOL = 3000
BLOCK_REUSE = 0.5
WORDS = ("device", "driver", "init", "probe", "remove", "irq", "dma", "buffer", "queue", "lock", "page",
         "table", "entry", "read", "write", "config", "state", "timer", "event", "cpu", "node", "zone",
         "alloc", "free", "map", "unmap", "register", "handler", "pci", "block", "net", "fs", "inode")


def modrm(mod, reg, rm):
    return bytes([(mod << 6) | (reg << 3) | rm])


def text_instruction(r):
    """One instruction, drawn from common kernel-code shapes."""
    k = r.random()
    a, b = r.choice(REGS), r.choice(REGS)
    rex = b"\x48" if r.random() < 0.85 else b"\x4c" if r.random() < 0.5 else b"\x49"
    disp8 = bytes([r.choice((0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58, 0x60, 0x68, 0x70))])
    if k < 0.22:  # mov reg, [reg + disp8] / mov [reg + disp8], reg
        return rex + r.choice((b"\x8b", b"\x89")) + modrm(1, a, b if b != 4 else 3) + disp8
    if k < 0.34:  # mov reg, reg
        return rex + b"\x89" + modrm(3, a, b)
    if k < 0.44:  # call rel32
        return b"\xe8" + struct.pack("<i", r.randrange(-0x400000, 0x400000))
    if k < 0.52:  # test/cmp reg, reg; jcc rel8
        return rex + r.choice((b"\x85", b"\x39")) + modrm(3, a, b) + bytes([0x70 + r.choice((4, 5, 2, 7, 0xc, 0xe)),
                                                                           r.randrange(4, 0x60)])
    if k < 0.58:  # jcc rel32
        return b"\x0f" + bytes([0x80 + r.choice((4, 5, 6, 7))]) + struct.pack("<i", r.randrange(-0x2000, 0x2000))
    if k < 0.66:  # arithmetic reg, imm8
        return rex + b"\x83" + modrm(3, r.choice((0, 4, 5, 7)), a) + bytes([r.choice((1, 2, 4, 8, 0x10, 0x20, 0xff))])
    if k < 0.72:  # xor/add/sub/and reg, reg
        return rex + r.choice((b"\x31", b"\x01", b"\x29", b"\x21", b"\x09")) + modrm(3, a, b)
    if k < 0.78:  # lea reg, [rip + disp32]
        return rex + b"\x8d" + modrm(0, a, 5) + struct.pack("<i", r.randrange(-0x800000, 0x800000))
    if k < 0.83:  # mov reg32, imm32
        return bytes([0xb8 + a]) + struct.pack("<I", r.choice((0, 1, 2, 0xffffffea, 0xfffffff4, r.randrange(1 << 16))))
    if k < 0.88:  # movzx / movsx from memory
        return rex + b"\x0f" + r.choice((b"\xb6", b"\xb7", b"\xbe")) + modrm(1, a, b if b != 4 else 6) + disp8
    if k < 0.92:  # jmp rel8
        return b"\xeb" + bytes([r.randrange(2, 0x40)])
    if k < 0.96:  # mov reg, [rip + disp32] (a global)
        return rex + b"\x8b" + modrm(0, a, 5) + struct.pack("<i", r.randrange(-0x800000, 0x800000))
    return b"\x0f\x1f\x44\x00\x00"  # nop dword


def basic_block(r):
    return b"".join(text_instruction(r) for _ in range(r.randrange(2, 8)))


def text_filler(r, size):
    pool = [basic_block(r) for _ in range(BLOCK_POOL)]
    out = bytearray()
    while len(out) < size:
        saved = r.sample((4, 5, 6, 7), r.randrange(0, 5))  # callee-saved r12-r15
        out += b"\xf3\x0f\x1e\xfa" if r.random() < 0.5 else b""  # endbr64
        out += b"\x55\x48\x89\xe5"  # push rbp; mov rbp, rsp
        for reg in saved:
            out += bytes([0x41, 0x50 + reg])
        for _ in range(r.randrange(1, 12)):
            out += r.choice(pool) if r.random() < BLOCK_REUSE else basic_block(r)
        for reg in reversed(saved):
            out += bytes([0x41, 0x58 + reg])
        out += b"\x5d\xc3"  # pop rbp; ret
        out += b"\xcc" * (-len(out) % 16)
    return bytes(out[:size])


def data_filler(r, size):
    out = bytearray()
    while len(out) < size:
        k = r.random()
        if k < 0.35:  # a record of pointers and small fields
            for _ in range(r.randrange(2, 9)):
                if r.random() < 0.6:
                    out += struct.pack("<Q", 0xffffffff81000000 + r.randrange(0, 0x3000000) * 8)
                else:
                    out += struct.pack("<II", r.choice((0, 1, 2, 4, 0x10, 0x80, 0x1000, r.randrange(1 << 12))),
                                       r.choice((0, 0, 1, 0xffffffff)))
        elif k < 0.55:  # an identifier or message text
            words = [r.choice(WORDS) for _ in range(r.randrange(1, 5))]
            text = "_".join(words) if r.random() < 0.6 else " ".join(words) + ": %d\n"
            out += text.encode() + b"\0"
        elif k < 0.75:  # zero run (alignment, empty slots)
            out += bytes(r.choice((4, 8, 16, 32, 64, 128)))
        else:  # a table of small numbers
            width = r.choice((1, 2, 4))
            out += b"".join(r.randrange(0, 1 << (4 * width)).to_bytes(width, "little")
                            for _ in range(r.randrange(4, 32)))
        out += bytes(-len(out) % 8)
    return bytes(out[:size])


def main(argv):
    if len(argv) != 4:
        raise SystemExit("usage: make_filler.py TEXT-OUT TEXT-BYTES DATA-OUT DATA-BYTES")
    r = random.Random(SEED)
    for path, size, make in ((argv[0], int(argv[1], 0), text_filler), (argv[2], int(argv[3], 0), data_filler)):
        with open(path, "wb") as f:
            f.write(make(r, size))


if __name__ == "__main__":
    main(sys.argv[1:])
