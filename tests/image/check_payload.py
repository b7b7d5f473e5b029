#!/usr/bin/python3
"""Independent check of the built payload against the carried kernel.

    check_payload.py KERNEL.elf payload.bin

Decompresses the payload's zstd frame with the zstd command, checks that it is
the kernel file followed by the relocation lists area, and derives lists A, B
and C again from readelf's view of the kernel (-lW, -SW, -sW, -rW) to compare
them with the lists the payload carries. Exit status 0 when all agree.
"""
import re
import subprocess
import sys

VIRTUAL_BASE = 0xffffffff81000000
LINK_ADDRESS = 0x1000000


class Mismatch(Exception):
    pass


def readelf(option, path):
    return subprocess.run(["readelf", option, path], check=True, capture_output=True, text=True).stdout


def load_segments(path):
    segments = []
    for line in readelf("-lW", path).splitlines():
        m = re.match(r"\s*LOAD\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)"
                     r"\s+(.*?)\s+0x([0-9a-f]+)\s*$", line)
        if m:
            offset, vaddr, paddr, filesz, memsz = (int(m.group(i), 16) for i in range(1, 6))
            segments.append(dict(offset=offset, vaddr=vaddr, paddr=paddr, filesz=filesz, memsz=memsz))
    if not segments:
        raise Mismatch("readelf shows no LOAD segment")
    return segments


def section_headers(path):
    sections = {}
    for line in readelf("-SW", path).splitlines():
        m = re.match(r"\s*\[\s*(\d+)\]\s+(\S*)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+"
                     r"\s+([A-Za-z]*)\s*(\d+)\s+(\d+)\s+\d+\s*$", line)
        if m:
            sections[int(m.group(1))] = dict(name=m.group(2), type=m.group(3), addr=int(m.group(4), 16),
                                             offset=int(m.group(5), 16), size=int(m.group(6), 16),
                                             flags=m.group(7), info=int(m.group(9)))
    return sections


def symbol_sections(path):
    """Symbol index -> its Ndx column (a section number, ABS, UND, ...) in .symtab."""
    ndx = {}
    in_symtab = False
    for line in readelf("-sW", path).splitlines():
        if line.startswith("Symbol table"):
            in_symtab = "'.symtab'" in line
            continue
        m = re.match(r"\s*(\d+):\s+[0-9a-f]+\s+\S+\s+\S+\s+\S+\s+\S+\s+(?:\[[^\]]*\]\s+)?(\S+)", line)
        if in_symtab and m:
            ndx[int(m.group(1))] = m.group(2)
    return ndx


def relocations(path):
    """(relocation section name, r_offset, symbol index, type name) of every relocation."""
    relocs = []
    section = None
    for line in readelf("-rW", path).splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"\s*([0-9a-f]{16})\s+([0-9a-f]{16})\s+(\S+)", line)
        if m and section:
            relocs.append((section, int(m.group(1), 16), int(m.group(2), 16) >> 32, m.group(3)))
    return relocs


def expected_lists(path):
    segments = load_segments(path)
    sections = section_headers(path)
    by_name = {s["name"]: s for s in sections.values()}
    symbols = symbol_sections(path)
    link_end = max(s["vaddr"] + s["memsz"] for s in segments if s["vaddr"] >= VIRTUAL_BASE)
    reloc_target_limit = max(s["paddr"] - LINK_ADDRESS + s["filesz"] for s in segments)

    def section_moves(s):
        return "A" in s["flags"] and VIRTUAL_BASE <= s["addr"] and s["addr"] + s["size"] <= link_end

    def symbol_moves(index):
        if index == 0:
            return False
        where = symbols.get(index)
        if where is None or where == "UND":
            raise Mismatch(f"symbol {index} is undefined or missing")
        if where == "ABS":
            return False
        return section_moves(sections[int(where)])

    def entry(target, r_offset, width):
        file_offset = target["offset"] + r_offset - target["addr"]
        for s in segments:
            if s["offset"] <= file_offset < s["offset"] + s["filesz"]:
                out = s["paddr"] - LINK_ADDRESS + file_offset - s["offset"]
                if out + width > reloc_target_limit:
                    raise Mismatch(f"field at output offset {out:#x} beyond reloc_target_limit")
                return (VIRTUAL_BASE + out) & 0xffffffff
        raise Mismatch(f"field at {r_offset:#x} lies in no LOAD segment")

    lists = {"A": [], "B": [], "C": []}
    for rela_name, r_offset, sym, rtype in relocations(path):
        target = sections[by_name[rela_name]["info"]]
        if "A" not in target["flags"] or rtype == "R_X86_64_NONE":
            continue
        field_moves = section_moves(target)
        if rtype == "R_X86_64_64":
            kind = "C" if symbol_moves(sym) else None
        elif rtype in ("R_X86_64_32", "R_X86_64_32S"):
            kind = "A" if symbol_moves(sym) else None
        elif rtype in ("R_X86_64_PC32", "R_X86_64_PLT32", "R_X86_64_PC64"):
            kind = None
            if symbol_moves(sym) != field_moves:
                if rtype == "R_X86_64_PC64":
                    if field_moves:
                        raise Mismatch(f"{rela_name}: PC64 field at {r_offset:#x} "
                                       "would need a subtracting 64-bit list")
                    kind = "C"
                else:
                    kind = "B" if field_moves else "A"
        else:
            raise Mismatch(f"{rela_name}: unexpected relocation type {rtype}")
        if kind:
            lists[kind].append(entry(target, r_offset, 8 if kind == "C" else 4))
    return {k: sorted(v) for k, v in lists.items()}


def carried_lists(image, elf_size):
    """Lists read from the end of the decompressed image downwards, as the image reads them."""
    words = [int.from_bytes(image[i:i + 4], "little") for i in range(elf_size, len(image), 4)]
    if (len(image) - elf_size) % 4:
        raise Mismatch("the lists area is not a whole number of u32 entries")
    lists = {}
    for name in ("A", "B", "C"):
        lists[name] = []
        while True:
            if not words:
                raise Mismatch(f"list {name} has no terminating zero")
            e = words.pop()
            if e == 0:
                break
            lists[name].append(e)
    if words:
        raise Mismatch(f"{len(words)} words between the ELF bytes and list C")
    return lists


def check(kernel_path, payload_path):
    kernel = open(kernel_path, "rb").read()
    payload = open(payload_path, "rb").read()
    frame, trailer = payload[:-4], int.from_bytes(payload[-4:], "little")
    if frame[:4] != b"\x28\xb5\x2f\xfd":
        raise Mismatch("the payload does not start with a zstd frame")
    if not frame[4] & 0x04:
        raise Mismatch("the zstd frame carries no content checksum")
    image = subprocess.run(["zstd", "-d", "-c", "-q"], input=frame, check=True, capture_output=True).stdout
    if trailer != len(image):
        raise Mismatch(f"trailer {trailer:#x} but the frame holds {len(image):#x} bytes")
    if image[:len(kernel)] != kernel:
        raise Mismatch("the decompressed image does not start with the kernel file")

    carried = carried_lists(image, len(kernel))
    expected = expected_lists(kernel_path)
    for name in ("A", "B", "C"):
        if carried[name] != expected[name]:
            only_carried = sorted(set(carried[name]) - set(expected[name]))
            only_expected = sorted(set(expected[name]) - set(carried[name]))
            raise Mismatch(f"list {name}: {len(carried[name])} carried, {len(expected[name])} expected; "
                           f"only carried {[hex(e) for e in only_carried[:8]]}, "
                           f"only expected {[hex(e) for e in only_expected[:8]]}")
    return carried


def main():
    if len(sys.argv) != 3:
        print("usage: check_payload.py KERNEL.elf payload.bin", file=sys.stderr)
        return 2
    try:
        lists = check(sys.argv[1], sys.argv[2])
    except (Mismatch, subprocess.CalledProcessError, OSError) as e:
        print(f"FAIL payload lists: {e}")
        return 1
    print(f"PASS payload lists: A {len(lists['A'])}, B {len(lists['B'])}, C {len(lists['C'])} entries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
