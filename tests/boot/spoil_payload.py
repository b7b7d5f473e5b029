#!/usr/bin/python3
"""Writes a copy of an image file whose zstd payload is spoiled: a few bytes
in the middle of the payload inverted, the rest left alone (the PE loader
does not check the CRC trailer, so firmware still starts the copy).

  spoil_payload.py IMAGE_ASSEMBLER IMAGE OUTPUT

The payload's place comes from "image_assembler --describe IMAGE", its line
"payload file offset 0x..., N bytes".
"""

import os
import re
import subprocess
import sys

SPOILED_BYTES = 16


def payload_range(assembler, image):
    described = subprocess.run([assembler, "--describe", image], capture_output=True, text=True, check=True).stdout
    m = re.search(r"payload\s+file offset (0x[0-9a-f]+), (\d+) bytes", described)
    if not m:
        raise SystemExit(f"spoil_payload.py: no payload line in the description of {image}:\n{described}")
    return int(m.group(1), 16), int(m.group(2))


def main(assembler, image, output):
    offset, size = payload_range(assembler, image)
    if size < 4 * SPOILED_BYTES:
        raise SystemExit(f"spoil_payload.py: a payload of {size} bytes is too small to spoil")
    with open(image, "rb") as f:
        data = bytearray(f.read())
    middle = offset + size // 2
    for i in range(middle, middle + SPOILED_BYTES):
        data[i] ^= 0xff
    partial = output + ".part"
    with open(partial, "wb") as f:
        f.write(data)
    os.replace(partial, output)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    sys.exit(main(*sys.argv[1:]))
