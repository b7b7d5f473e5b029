#!/usr/bin/python3
"""Reads the built image file with independent tools (pefile, zlib, binutils) and
checks every header value against the link's symbols and the payload facts.

  check_image.py BOOT_EFI PM_IMAGE_ELF PAYLOAD_BIN PAYLOAD_FACTS VERSION_TEXT
"""
import struct
import subprocess
import sys
import tempfile
import zlib

import pefile

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def eq(actual, expected, what):
    if actual != expected:
        failures.append(f"{what}: {actual:#x} != {expected:#x}" if isinstance(actual, int)
                        and isinstance(expected, int) else f"{what}: {actual!r} != {expected!r}")


def symbols(elf):
    out = subprocess.run(["nm", "-P", elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            syms[parts[0]] = int(parts[2], 16)
    return syms


def image_bytes(elf, end):
    """The file part of the protected-mode image, extracted by objcopy."""
    with tempfile.NamedTemporaryFile() as tmp:
        sections = [".head.text", ".payload", ".text", ".rodata", ".data", ".crc"]
        cmd = ["objcopy", "-O", "binary"] + [a for s in sections for a in ("-j", s)] + [elf, tmp.name]
        subprocess.run(cmd, check=True)
        data = open(tmp.name, "rb").read()
    return data.ljust(end, b"\0")[:end]


def round_up(v, a):
    return (v + a - 1) // a * a


def main():
    boot_efi, pm_elf, payload_bin, facts_path, version_text = sys.argv[1:6]
    f = open(boot_efi, "rb").read()
    sym = symbols(pm_elf)
    facts = {k: int(v, 0) for k, v in (l.split("=", 1) for l in open(facts_path) if "=" in l)}
    payload = open(payload_bin, "rb").read()
    head = 0x5000
    u8 = lambda o: f[o]
    u16 = lambda o: struct.unpack_from("<H", f, o)[0]
    u32 = lambda o: struct.unpack_from("<I", f, o)[0]
    u64 = lambda o: struct.unpack_from("<Q", f, o)[0]

    # MZ stub: only the magic, the signature word and the PE offset are set.
    expect_mz = bytearray(0x40)
    expect_mz[0:2] = b"MZ"
    struct.pack_into("<II", expect_mz, 0x38, 0x818223CD, 0x40)
    eq(f[:0x40], bytes(expect_mz), "MZ stub")
    eq(f[0x40:0x44], b"PE\0\0", "PE signature")
    eq(f[0x198:0x1F1], b"\xff" * (0x1F1 - 0x198), "fill between the PE headers and the boot header")

    pe = pefile.PE(data=f)
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    image_end = sym["_image_end"]
    data_start = sym["_data_start"]
    file_end = sym["_file_end"]
    for field, value in [("Machine", 0x8664), ("NumberOfSections", 4), ("TimeDateStamp", 0),
                         ("PointerToSymbolTable", 0), ("NumberOfSymbols", 1),
                         ("SizeOfOptionalHeader", 0xA0), ("Characteristics", 0x206)]:
        eq(getattr(fh, field), value, f"COFF {field}")
    for field, value in [("Magic", 0x20B), ("MajorLinkerVersion", 2), ("MinorLinkerVersion", 20),
                         ("SizeOfCode", data_start), ("SizeOfInitializedData", image_end - data_start),
                         ("SizeOfUninitializedData", 0),
                         ("AddressOfEntryPoint", head + sym["pe_entry64"]), ("BaseOfCode", head),
                         ("ImageBase", 0), ("SectionAlignment", 0x1000), ("FileAlignment", 0x200),
                         ("MajorOperatingSystemVersion", 0), ("MinorOperatingSystemVersion", 0),
                         ("MajorImageVersion", 3), ("MinorImageVersion", 0),
                         ("MajorSubsystemVersion", 0), ("MinorSubsystemVersion", 0),
                         ("SizeOfImage", head + image_end), ("SizeOfHeaders", 0x1000), ("CheckSum", 0),
                         ("Subsystem", 10), ("DllCharacteristics", 0x100),
                         ("SizeOfStackReserve", 0), ("SizeOfStackCommit", 0), ("SizeOfHeapReserve", 0),
                         ("SizeOfHeapCommit", 0), ("LoaderFlags", 0), ("NumberOfRvaAndSizes", 6)]:
        eq(getattr(oh, field), value, f"optional header {field}")
    for d in oh.DATA_DIRECTORY:
        check(d.VirtualAddress == 0 and d.Size == 0, f"data directory {d.name} is not empty")
    expected_sections = [
        (b".setup", 0x1000, 0x3000, 0x3000, 0x1000, 0x42000040),
        (b".compat", 0x4000, 0x1000, 0x1000, 0x4000, 0x42000040),
        (b".text", head, data_start, data_start, head, 0x60000020),
        (b".data", head + data_start, image_end - data_start, file_end - data_start, head + data_start,
         0xC0000040),
    ]
    for s, (name, va, vsize, raw, pos, chars) in zip(pe.sections, expected_sections):
        got = (s.Name.rstrip(b"\0"), s.VirtualAddress, s.Misc_VirtualSize, s.SizeOfRawData,
               s.PointerToRawData, s.Characteristics)
        eq(got, (name, va, vsize, raw, pos, chars), f"section {name.decode()}")
    eq(len(f), head + file_end, "file size")

    # The boot header, field by field.
    packed, unpacked = facts["packed_size"], facts["unpacked_size"]
    image_mem = image_end
    working = image_mem + round_up(max(unpacked + (unpacked >> 8) + 0x20000 - packed, 0), 0x1000)
    working = max(working, round_up(facts["kernel_min_area"], 0x1000))
    header = [
        (0x1F1, u8, 0x27, "setup_sector_count"), (0x1F2, u16, 1, "legacy_flag_word"),
        (0x1F4, u32, file_end // 16, "image_paragraphs"), (0x1F8, u16, 0, "obsolete_ram_word"),
        (0x1FA, u16, 0xFFFF, "video_mode_request"), (0x1FC, u16, 0, "legacy_device_word"),
        (0x1FE, u16, 0xAA55, "boot_signature"), (0x200, u16, 0x6AEB, "entry_jump"),
        (0x202, u32, struct.unpack("<I", b"HdrS")[0], "header_tag"), (0x206, u16, 0x020F, "header_revision"),
        (0x208, u32, 0, "realmode_hook"), (0x20C, u16, 0x1000, "legacy_load_segment"),
        (0x20E, u16, 0x4300, "version_text_offset"), (0x210, u8, 0, "loader_id"),
        (0x211, u8, 1, "boot_load_flags"), (0x212, u16, 0x8000, "legacy_move_size"),
        (0x214, u32, 0x100000, "pm_entry_address"), (0x218, u32, 0, "initrd_address"),
        (0x21C, u32, 0, "initrd_length"), (0x220, u32, 0, "legacy_bootsect_hook"),
        (0x224, u16, 0x5C20, "setup_heap_end"), (0x226, u8, 0, "loader_version_ext"),
        (0x227, u8, 0, "loader_type_ext"), (0x228, u32, 0, "cmdline_address"),
        (0x22C, u32, 0x7FFFFFFF, "initrd_address_limit"), (0x230, u32, 0x200000, "image_alignment"),
        (0x234, u8, 1, "image_relocatable"), (0x235, u8, 0x15, "least_alignment_log2"),
        (0x236, u16, 0x7F, "extended_load_flags"), (0x238, u32, 0x7FF, "cmdline_max"),
        (0x23C, u32, 0, "loader_platform_word"), (0x240, u64, 0, "loader_platform_data"),
        (0x248, u32, sym["payload_data"], "payload_start"), (0x24C, u32, packed, "payload_bytes"),
        (0x250, u64, 0, "param_chain_head"), (0x258, u64, 0x1000000, "preferred_load_address"),
        (0x260, u32, working, "working_area_size"),
        (0x264, u32, sym["handover_entry32"], "handover_entry_offset"),
        (0x268, u32, sym["image_info"], "image_info_offset"),
    ]
    for offset, read, value, name in header:
        eq(read(offset), value, f"boot_header {name}")
    eq(0x202 + f[0x201], 0x26C, "the jump at 0x200 reaches the setup entry")
    eq(f[0x26C:0x270], b"\xfa\xf4\xeb\xfd", "real-mode stop at the setup entry")
    eq(sym["handover_entry64"], sym["handover_entry32"] + 0x200, "handover_entry64 distance")
    eq(sym["image_entry32"], 0, "image_entry32 offset")
    eq(sym["image_entry64"], 0x200, "image_entry64 offset")

    # .compat record and the version text.
    eq(f[0x4000:0x4008], struct.pack("<BBHI", 1, 8, 0x14C, head + sym["compat_pe_entry32"]), ".compat record")
    text_at = u16(0x20E) + 0x200
    eq(f[text_at:text_at + len(version_text) + 1], version_text.encode() + b"\0", "build version text")

    # The protected-mode image, its payload and the record for loaders.
    pm = image_bytes(pm_elf, file_end)
    eq(f[head:head + file_end - 4], pm[:-4], "protected-mode image bytes")
    eq(u32(0x1F4) * 16, len(f) - head, "the protected-mode image is the last image_paragraphs * 16 bytes")
    start = head + u32(0x248)
    eq(f[start:start + u32(0x24C)], payload, "payload at payload_start")
    info = head + u32(0x268)
    eq(f[info:info + 16], b"QToP" + struct.pack("<III", 0x10, 0x10, 0x80000009), "image_info_record")

    # CRC: the whole file checks to 0xffffffff, also after a change and a new trailer.
    eq(zlib.crc32(f), 0xFFFFFFFF, "CRC-32 of the whole file")
    changed = bytearray(f)
    changed[0x4100] ^= 0x5A
    struct.pack_into("<I", changed, len(changed) - 4, zlib.crc32(bytes(changed[:-4])) ^ 0xFFFFFFFF)
    eq(zlib.crc32(bytes(changed)), 0xFFFFFFFF, "CRC-32 after recomputing the trailer")

    if failures:
        for line in failures:
            print("FAIL:", line)
        return 1
    print(f"image file checks passed ({len(f)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
