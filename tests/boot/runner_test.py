#!/usr/bin/python3
"""Checks run_scenario.py's verdicts against a stand-in for QEMU that writes a
given serial log and exits with a given status: a scenario passes only on a
full probe report with the right status and expectations, and every other
outcome names its reason.

  runner_test.py WORKDIR
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run_scenario.py")

# The stand-in: writes argv[1] (with \n escapes) to the -serial file, sleeps
# argv[3] seconds, exits with argv[2].
FAKE_QEMU = r"""
import sys, time
text, status, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
path = sys.argv[sys.argv.index("-serial") + 1][len("file:"):]
with open(path, "w") as f:
    f.write(text.replace("\\n", "\n"))
time.sleep(pause)
sys.exit(status)
"""

REPORT = ("SeaBIOS noise\\nloader: entering\\nentry_phys=0x1000000\\ndisplacement=0x200000\\n"
          "cmdline=console=ttyS0 a=b\\ne820_count=2\\ne820=0x0,0x9fc00,1\\ne820=0x100000,0x7f00000,1\\n"
          "la57=1\\n")
PASS = REPORT + "probe: pass\\n"

# name, serial text, status, pause, runner options, expected final line (prefix)
CASES = [
    ("pass", PASS, 1, 0, [], "pass"),
    ("expectations met", PASS, 1, 0,
     ["--expect", "cmdline=console=ttyS0 a=b", "--expect", "e820=0x100000,0x7f00000,1", "--expect-key", "la57",
      "--expect-match", "displacement=0x[0-9a-f]*00000"], "pass"),
    ("value differs", PASS, 1, 0, ["--expect", "la57=0"], "fail: expected la57=0, got 1"),
    ("key missing", PASS, 1, 0, ["--expect-key", "rsdp"], "fail: expected key rsdp in the report"),
    ("no match", PASS, 1, 0, ["--expect-match", "displacement=0x0"], "fail: expected displacement matching"),
    ("probe failed", REPORT + "probe: fail relocation\\n", 3, 0, [], "fail: probe reported 'probe: fail relocation'"),
    ("no report", "loader: entering\\n", 1, 0, [], "fail: missing report"),
    ("truncated report", REPORT, 0, 0, [], "fail: missing report"),
    ("wrong status", PASS, 0, 0, [], "fail: wrong status: QEMU exited with 0, expected 1"),
    ("timeout", PASS, 1, 30, [], "fail: timeout after 2 s"),
    ("expected failure", "loader: error: no module\\n", 5, 0,
     ["--probe", "absent", "--expect-status", "5", "--expect-line", "loader: error: no module"], "pass"),
    ("unexpected report", PASS, 5, 0, ["--probe", "absent", "--expect-status", "5"], "fail: expected no probe report"),
]


def main(workdir):
    failures = 0
    for i, (name, text, status, pause, options, want) in enumerate(CASES):
        cmd = [sys.executable, RUNNER, "--name", "t", "--timeout", "2", "--workdir", os.path.join(workdir, str(i)),
               *options, "--", sys.executable, "-c", FAKE_QEMU, text, str(status), str(pause)]
        result = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        last = result.stdout.rstrip("\n").split("\n")[-1]
        expected_rc = 0 if want == "pass" else 1
        if not last.startswith(f"scenario t: {want}") or result.returncode != expected_rc:
            failures += 1
            print(f"case '{name}': got '{last}' (exit {result.returncode}), wanted 'scenario t: {want}...'")
            if result.stderr:
                print(result.stderr)
    print(f"runner self-test: {len(CASES) - failures}/{len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
