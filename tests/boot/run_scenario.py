#!/usr/bin/python3
"""Runs one boot scenario: one QEMU command under a hard time bound, its serial
output in a file, then the probe kernel's report checked against the
expectations. Prints one final line, "scenario NAME: pass" or
"scenario NAME: fail: REASON", and exits 0 or 1.

  run_scenario.py --name NAME --timeout SECONDS --workdir DIR
                  [--expect KEY=VALUE] [--expect-key KEY] [--expect-match KEY=REGEX]
                  [--expect-line TEXT] [--expect-status N] [--probe pass|fail|absent]
                  -- QEMU-COMMAND...

The runner adds "-serial file:DIR/serial.log" to the command; DIR is emptied
first. By default a scenario passes only when the report ends in
"probe: pass" and QEMU exits with status 1 (isa-debug-exit value 0).
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys

TAIL_LINES = 40
REPORT_START = "entry_phys="
KEY_LINE = re.compile(r"^([a-z0-9_]+)=(.*)$")


def parse_args(argv):
    if "--" not in argv:
        raise SystemExit("run_scenario.py: the QEMU command follows '--'")
    split = argv.index("--")
    p = argparse.ArgumentParser(prog="run_scenario.py")
    p.add_argument("--name", required=True)
    p.add_argument("--timeout", type=float, required=True)
    p.add_argument("--workdir", required=True)
    p.add_argument("--expect", action="append", default=[], metavar="KEY=VALUE")
    p.add_argument("--expect-key", action="append", default=[], metavar="KEY")
    p.add_argument("--expect-match", action="append", default=[], metavar="KEY=REGEX")
    p.add_argument("--expect-line", action="append", default=[], metavar="TEXT")
    p.add_argument("--expect-status", type=int, default=1)
    p.add_argument("--probe", choices=["pass", "fail", "absent"], default="pass")
    args = p.parse_args(argv[:split])
    args.command = argv[split + 1:]
    if not args.command:
        p.error("no QEMU command after '--'")
    if "-serial" in args.command:
        p.error("the runner sets -serial itself")
    for item in args.expect + args.expect_match:
        if "=" not in item:
            p.error(f"expectation {item!r} is not KEY=VALUE")
    return args


def run(command, timeout, out_path):
    """Runs command in its own process group; returns (status, timed_out)."""
    with open(out_path, "wb") as out:
        try:
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        except OSError as e:
            return None, f"cannot start {command[0]}: {e.strerror}"
        try:
            return proc.wait(timeout=timeout), None
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return None, f"timeout after {timeout:g} s"


def read_lines(path):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return []
    # A carriage return ends a line too: firmware and loaders leave lone ones
    # in front of the probe's first line.
    return text.replace("\r", "\n").split("\n")


def report_of(lines):
    """The probe's key=value lines and its final line (None when absent)."""
    pairs = []
    verdict = None
    started = False
    for line in lines:
        if line.startswith(REPORT_START):
            started, pairs, verdict = True, [], None
        if not started:
            continue
        if line.startswith("probe: "):
            verdict = line
            continue
        m = KEY_LINE.match(line)
        if m:
            pairs.append((m.group(1), m.group(2)))
    return pairs, verdict


def check(args, status, lines):
    """Returns the list of reasons why the scenario failed (empty: it passed)."""
    reasons = []
    pairs, verdict = report_of(lines)
    if args.probe == "pass":
        if verdict is None:
            reasons.append("missing report: no 'probe:' line")
        elif verdict != "probe: pass":
            reasons.append(f"probe reported '{verdict}'")
    elif args.probe == "fail":
        if verdict is None or not verdict.startswith("probe: fail"):
            reasons.append(f"expected a failing probe report, got {verdict or 'none'!r}")
    elif verdict is not None:
        reasons.append(f"expected no probe report, got {verdict!r}")
    if status != args.expect_status:
        reasons.append(f"wrong status: QEMU exited with {status}, expected {args.expect_status}")
    values = {}
    for key, value in pairs:
        values.setdefault(key, []).append(value)
    for item in args.expect:
        key, want = item.split("=", 1)
        if want not in values.get(key, []):
            got = values.get(key)
            reasons.append(f"expected {key}={want}, got " + (", ".join(got) if got else "no such key"))
    for key in args.expect_key:
        if key not in values:
            reasons.append(f"expected key {key} in the report")
    for item in args.expect_match:
        key, pattern = item.split("=", 1)
        if not any(re.fullmatch(pattern, v) for v in values.get(key, [])):
            got = values.get(key)
            reasons.append(f"expected {key} matching {pattern!r}, got " + (", ".join(got) if got else "no such key"))
    for text in args.expect_line:
        if not any(text in line for line in lines):
            reasons.append(f"no line contains {text!r}")
    return reasons


def main(argv):
    args = parse_args(argv)
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    serial_log = os.path.join(args.workdir, "serial.log")
    qemu_out = os.path.join(args.workdir, "qemu.out")
    command = args.command + ["-serial", f"file:{serial_log}"]
    with open(os.path.join(args.workdir, "command.txt"), "w") as f:
        f.write(shlex.join(command) + "\n")

    status, error = run(command, args.timeout, qemu_out)
    lines = read_lines(serial_log)
    reasons = [error] if error else check(args, status, lines)
    if not reasons:
        print(f"scenario {args.name}: pass")
        return 0
    print(f"--- last lines of {serial_log}:")
    for line in [l for l in lines if l][-TAIL_LINES:]:
        print(line)
    extra = [l for l in read_lines(qemu_out) if l]
    if extra:
        print(f"--- QEMU's own output ({qemu_out}):")
        for line in extra[-TAIL_LINES:]:
            print(line)
    print(f"scenario {args.name}: fail: " + "; ".join(reasons))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
