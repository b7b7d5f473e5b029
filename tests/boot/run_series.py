#!/usr/bin/python3
"""Runs one QEMU command several times and checks where the kernel landed:
every boot's probe report must pass, every output address must be 2 MiB
aligned, at or above 16 MiB, clear of the RAM disk, the page, the command line
and the ranges given with --avoid, and the boots must land at different places. Prints one final
line, "scenario NAME: pass" or "scenario NAME: fail: REASON".

  run_series.py --name NAME --boots N --timeout SECONDS --workdir DIR
                --facts PAYLOAD_FACTS [--avoid START,SIZE ...]
                [--same | --fixed-output | --min-distinct N]
                [--working-area IMAGE_FILE] [--expect KEY=VALUE ...]
                [--expect-text TEXT ...] -- QEMU-COMMAND...

--working-area: the image runs in [16 MiB, 16 MiB + its working_area_size)
(where the test loader and GRUB put it); a moved kernel must stay clear of it.
Firmware loads the image wherever it likes: no such range then.

--same: every boot must land at the same place (the default, unrandomised).
--fixed-output: every boot at the same physical address, the virtual base
still varying (physical randomisation off, virtual on).
--min-distinct: how many different physical addresses the boots must reach
(default: all of them). Random slots may coincide now and then; a series of
eight over hundreds of slots is allowed one coincidence with --min-distinct 7.
--expect: every boot's report holds KEY=VALUE; --expect-text: every boot's
serial output (CR LF read as LF) contains TEXT, \n in TEXT standing for a
newline.
"""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_scenario  # noqa: E402

TWO_MIB = 0x200000


def parse_args(argv):
    split = argv.index("--")
    p = argparse.ArgumentParser(prog="run_series.py")
    p.add_argument("--name", required=True)
    p.add_argument("--boots", type=int, required=True)
    p.add_argument("--timeout", type=float, required=True)
    p.add_argument("--workdir", required=True)
    p.add_argument("--facts", required=True)
    p.add_argument("--avoid", action="append", default=[], metavar="START,SIZE")
    placement = p.add_mutually_exclusive_group()
    placement.add_argument("--same", action="store_true")
    placement.add_argument("--fixed-output", action="store_true")
    placement.add_argument("--min-distinct", type=int)
    p.add_argument("--working-area", metavar="IMAGE_FILE")
    p.add_argument("--expect", action="append", default=[], metavar="KEY=VALUE")
    p.add_argument("--expect-text", action="append", default=[], metavar="TEXT")
    args = p.parse_args(argv[:split])
    args.command = argv[split + 1:]
    return args


def needed_size(facts_path):
    facts = {k: int(v, 0) for k, v in (l.strip().split("=", 1) for l in open(facts_path) if "=" in l)}
    larger = max(facts["unpacked_size"], facts["kernel_min_area"])
    return (larger + TWO_MIB - 1) // TWO_MIB * TWO_MIB


def overlaps(a, a_size, b, b_size):
    return a < b + b_size and b < a + a_size


def one_boot(args, index):
    workdir = os.path.join(args.workdir, f"boot{index}")
    os.makedirs(workdir)
    serial_log = os.path.join(workdir, "serial.log")
    outcome = run_scenario.run(args.command + ["-serial", f"file:{serial_log}"], args.timeout,
                               os.path.join(workdir, "qemu.out"))
    lines = run_scenario.read_lines(serial_log)
    if outcome.error:
        return None, f"boot {index}: {outcome.error}"
    # Every boot: a passing report with the expected values and texts.
    wanted = argparse.Namespace(probe="pass", expect=args.expect, expect_key=[], expect_match=[], expect_line=[],
                                expect_text=args.expect_text, expect_last_line=None, boot_cost=None)
    reasons = run_scenario.serial_reasons(wanted, lines, run_scenario.read_text(serial_log))
    if outcome.status != 1:
        reasons.append(f"QEMU status {outcome.status}")
    if reasons:
        return None, f"boot {index}: " + ", ".join(reasons)
    return {k: v[-1] for k, v in run_scenario.report_values(lines).items()}, None


def main(argv):
    args = parse_args(argv)
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    needed = needed_size(args.facts)
    avoid = [tuple(int(x, 0) for x in a.split(",")) for a in args.avoid]
    if args.working_area:
        with open(args.working_area, "rb") as f:
            f.seek(0x260)
            working = int.from_bytes(f.read(4), "little")
        avoid.append((0x1000000, working))
    reasons, landings = [], []
    for i in range(args.boots):
        report, error = one_boot(args, i)
        if error:
            reasons.append(error)
            continue
        output = int(report["output"], 16)
        displacement = int(report["displacement"], 16)
        landings.append((output, displacement))
        if output % TWO_MIB or output < 0x1000000:
            reasons.append(f"boot {i}: output {output:#x} is not a 2 MiB slot at or above 16 MiB")
        start, size = (int(x, 16) for x in report["initrd"].split(","))
        if size and overlaps(output, needed, start, size):
            reasons.append(f"boot {i}: the kernel at {output:#x} overlaps the RAM disk at {start:#x}")
        for key, size in (("page", 0x1000), ("cmdline_at", 0x800)):
            at = int(report.get(key, "0x0"), 16)
            if at and overlaps(output, needed, at, size):
                reasons.append(f"boot {i}: the kernel at {output:#x} overlaps the {key} at {at:#x}")
        for a_start, a_size in avoid:
            if (output, displacement) != (0x1000000, 0) and overlaps(output, needed, a_start, a_size):
                reasons.append(f"boot {i}: the kernel at {output:#x} overlaps {a_start:#x}+{a_size:#x}")
    outputs = {o for o, _ in landings}
    displacements = {d for _, d in landings}
    if not reasons:
        if args.same:
            if len(outputs) != 1 or len(displacements) != 1:
                reasons.append(f"expected one placement, got {sorted(outputs)} / {sorted(displacements)}")
        else:
            if args.fixed_output:
                if len(outputs) != 1:
                    got = ", ".join(f"{o:#x}" for o in sorted(outputs))
                    reasons.append(f"expected one physical address, got {got}")
            elif len(outputs) < (args.min_distinct or args.boots):
                reasons.append(f"only {len(outputs)} different physical addresses in {args.boots} boots")
            if len(displacements) < 2:
                reasons.append("the virtual base never changed")
    for o, d in landings:
        print(f"landed: output={o:#x} displacement={d:#x}")
    if reasons:
        print(f"scenario {args.name}: fail: " + "; ".join(reasons))
        return 1
    print(f"scenario {args.name}: pass")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
