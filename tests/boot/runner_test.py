#!/usr/bin/python3
"""Checks run_scenario.py's verdicts against a stand-in for QEMU that writes a
given serial log, optionally answers "info registers" on its HMP monitor
socket, and exits with a given status: a scenario passes only on a full probe
report with the right status and expectations (or, for a halting scenario, a
machine that stays halted; or, for one ended by the runner, a log that meets
the expectations before the bound), and every other outcome names its reason;
a run with a software TPM reaches the TPM's socket and leaves no TPM process
behind. Then run_series.py's verdicts over series of such boots, one serial
log each.

  runner_test.py WORKDIR
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run_scenario.py")
SERIES_RUNNER = os.path.join(HERE, "run_series.py")

# The stand-in: writes argv[1] (with \n and \r escapes) to the -serial file, serves
# a monitor whose "info registers" shows HLT=argv[4] when the command has a
# unix-socket -monitor, sleeps argv[3] seconds, exits with argv[2]. "@TPM@" in
# argv[1] becomes "tpm=attached" once it connects to the -chardev socket (the
# TPM's), "tpm=none" without one.
FAKE_QEMU = r"""
import socket, sys, threading, time
text, status, pause, hlt = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
tpm = "none"
if "-chardev" in sys.argv:
    chardev = sys.argv[sys.argv.index("-chardev") + 1]
    socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).connect(chardev.split("path=")[1])
    tpm = "attached"
text = text.replace("@TPM@", f"tpm={tpm}\\n")
path = sys.argv[sys.argv.index("-serial") + 1][len("file:"):]
with open(path, "w") as f:
    f.write(text.replace("\\n", "\n").replace("\\r", "\r"))
monitor = sys.argv[sys.argv.index("-monitor") + 1] if "-monitor" in sys.argv else "none"
if monitor.startswith("unix:"):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(monitor[len("unix:"):].split(",")[0])
    server.listen(4)
    def serve():
        while True:
            conn, _ = server.accept()
            conn.sendall(b"QEMU monitor - type 'help' for more information\r\n(qemu) ")
            request = b""
            while not request.endswith(b"\n"):
                request += conn.recv(64)
            if request.startswith(b"info registers"):
                conn.sendall(f"CPU#0\r\nEIP=0100016d EFL=00000002 [-------] CPL=0 II=0 A20=1 SMM=0 HLT={hlt}\r\n"
                             "(qemu) ".encode())
            conn.close()
    threading.Thread(target=serve, daemon=True).start()
time.sleep(pause)
sys.exit(status)
"""

REPORT = ("SeaBIOS noise\\nloader: entering\\nentry_phys=0x1000000\\ndisplacement=0x200000\\n"
          "cmdline=console=ttyS0 a=b\\ne820_count=2\\ne820=0x0,0x9fc00,1\\ne820=0x100000,0x7f00000,1\\n"
          "la57=1\\n")
PASS = REPORT + "probe: pass\\n"
TIMED = REPORT + "tsc_loader=1000\\ntsc_entry=525288\\ntsc_cycles=524288\\nprobe: pass\\n"
ENTERING = "loader: mode=image entry=32 levels=4\\nloader: entering 0x1000000 in 32-bit protected mode\\n"
# The image's halt message: CR LF line ends, no newline after the last line.
HALTED = ENTERING + "\\r\\n\\r\\nDestination physical address inappropriately aligned\\r\\n\\r\\n -- System halted"
FRAMED = "\\n\\nDestination physical address inappropriately aligned\\n\\n -- System halted"
HALT = ["--probe", "absent", "--expect-halt"]
# An image that returned to the firmware, which goes on to its next boot option.
RETURNED = ("BdsDxe: starting Boot0002\r\nEFI stub: ERROR: Failed to decompress kernel\r\n"
            "BdsDxe: failed to start Boot0002: Load Error\r\nBdsDxe: starting Boot0003\r\n")
ENDED = ["--probe", "absent", "--end-when-met"]
FACTS = "payload_facts.txt"  # written by main: unpacked_size=0x10000 (65536 bytes)
TPM_REPORT = REPORT + "@TPM@probe: pass\\n"
# Stand-ins for swtpm, written by main: one that serves its control socket
# until it is killed (its pid in the state directory), one that fails at once.
SWTPM = "swtpm_serving"
SWTPM_FAILING = "swtpm_failing"
FAKE_SWTPM = {
    SWTPM: r"""
import os, socket, sys
state = sys.argv[sys.argv.index("--tpmstate") + 1][len("dir="):]
ctrl = sys.argv[sys.argv.index("--ctrl") + 1].split("path=")[1].split(",")[0]
with open(os.path.join(state, "pid"), "w") as f:
    f.write(str(os.getpid()))
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(ctrl)
server.listen(4)
while True:
    server.accept()
""",
    SWTPM_FAILING: "import sys\nsys.exit(1)\n",
}

# name, serial text, status, pause, HLT shown by the monitor, runner options,
# expected final line (prefix), a line expected before it (or None)
CASES = [
    ("pass", PASS, 1, 0, "-", [], "pass", None),
    ("report right after a screen clear", "BdsDxe: starting Boot0001\\r\\n\x1b[2J\x1b[01;01H\x1b[=3h" + PASS, 1, 0,
     "-", ["--expect", "la57=1"], "pass", None),
    ("expectations met", PASS, 1, 0, "-",
     ["--expect", "cmdline=console=ttyS0 a=b", "--expect", "e820=0x100000,0x7f00000,1", "--expect-key", "la57",
      "--expect-match", "displacement=0x[0-9a-f]*00000"], "pass", None),
    ("value differs", PASS, 1, 0, "-", ["--expect", "la57=0"], "fail: expected la57=0, got 1", None),
    ("key missing", PASS, 1, 0, "-", ["--expect-key", "rsdp"], "fail: expected key rsdp in the report", None),
    ("no match", PASS, 1, 0, "-", ["--expect-match", "displacement=0x0"], "fail: expected displacement matching",
     None),
    ("probe failed", REPORT + "probe: fail relocation\\n", 3, 0, "-", [],
     "fail: probe reported 'probe: fail relocation'", None),
    ("no report", "loader: entering\\n", 1, 0, "-", [], "fail: missing report", None),
    ("truncated report", REPORT, 0, 0, "-", [], "fail: missing report", None),
    ("wrong status", PASS, 0, 0, "-", [], "fail: wrong status: QEMU exited with 0, expected 1", None),
    ("timeout", PASS, 1, 30, "-", [], "fail: timeout after 2 s", None),
    ("expected failure", "loader: error: no module\\n", 5, 0, "-",
     ["--probe", "absent", "--expect-status", "5", "--expect-line", "loader: error: no module"], "pass", None),
    ("unexpected report", PASS, 5, 0, "-", ["--probe", "absent", "--expect-status", "5"],
     "fail: expected no probe report", None),
    # Halting scenarios: QEMU still runs, the monitor shows the CPU halted.
    ("halted after the loader", ENTERING, 0, 30, "1", HALT + ["--expect-last-line", "loader: entering"], "pass",
     None),
    ("halted with a message", HALTED, 0, 30, "1",
     HALT + ["--expect-text", FRAMED, "--expect-last-line", " -- System halted"], "pass", None),
    ("message not framed", HALTED.replace("\\r\\n\\r\\nDest", "Dest"), 0, 30, "1",
     HALT + ["--expect-text", FRAMED], "fail: the serial output does not contain", None),
    ("running, not halted", ENTERING, 0, 30, "0", HALT, "fail: the CPU is not halted at the bound (EIP=", None),
    ("output after the last expected line", ENTERING + "image: hello\\n", 0, 30, "1",
     HALT + ["--expect-last-line", "loader: entering"], "fail: the last line 'image: hello' does not contain",
     None),
    ("reset instead of a halt", ENTERING, 0, 0, "1", HALT, "fail: QEMU exited with status 0, expected it to stay",
     None),
    # Runs ended by the runner once the log meets the expectations (QEMU would
    # run on past the 2 s bound).
    ("ended once met", RETURNED, 0, 30, "-",
     ENDED + ["--expect-text", "Failed to decompress kernel\nBdsDxe: failed to start Boot0002"], "pass", None),
    ("never met", RETURNED, 0, 30, "-", ENDED + ["--expect-text", "efi_stub_entry() failed!"],
     "fail: timeout after 2 s", None),
    ("report while ended once met", PASS, 0, 30, "-", ENDED + ["--expect-line", "la57=1"],
     "fail: timeout after 2 s", None),
    ("exited before met", RETURNED, 0, 0, "-", ENDED + ["--expect-text", "efi_stub_entry() failed!"],
     "fail: the serial output does not contain 'efi_stub_entry() failed!'; wrong status", None),
    # The boot cost printed from the probe's TSC keys and the facts file.
    ("boot cost", TIMED, 1, 0, "-", ["--boot-cost", FACTS], "pass",
     "boot cost: 8.000 instructions per decompressed byte (65536 bytes)"),
    ("boot cost without a TSC", PASS, 1, 0, "-", ["--boot-cost", FACTS], "fail: no tsc_cycles in the report", None),
    # A software TPM for the run.
    ("software TPM attached", TPM_REPORT, 1, 0, "-", ["--swtpm", SWTPM, "--expect", "tpm=attached"], "pass", None),
    ("software TPM not starting", TPM_REPORT, 1, 0, "-", ["--swtpm", SWTPM_FAILING],
     "fail: swtpm exited with status 1 before its socket appeared", None),
]


# The series stand-in: boot N writes the N-th of the "|"-separated serial
# texts in argv[1] (the N of its boot<N> directory) and exits with status 1.
FAKE_SERIES_QEMU = r"""
import re, sys
path = sys.argv[sys.argv.index("-serial") + 1][len("file:"):]
boot = int(re.search(r"boot(\d+)", path).group(1))
with open(path, "w") as f:
    f.write(sys.argv[1].split("|")[boot].replace("\\n", "\n").replace("\\r", "\r"))
sys.exit(1)
"""


def landing(output, displacement, before=""):
    """One boot's serial text: firmware lines, then a passing report."""
    return (before + f"entry_phys={output:#x}\\ndisplacement={displacement:#x}\\ninitrd=0x0,0x0\\n"
            f"output={output:#x}\\nprobe: pass\\n")


MEMMAP_NOTICE = "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\\r\\n"
NOTICE = ["--expect-text", "memmap= detected on the kernel command line - disabling physical KASLR\\n"]
LOW = 0x1600000

# name, the boots' serial texts, series options, expected final line (prefix)
SERIES_CASES = [
    ("physical place fixed, virtual base varying",
     [landing(LOW, d, MEMMAP_NOTICE) for d in (0x3e000000, 0x12e00000, 0x400000)], ["--fixed-output", *NOTICE],
     "pass"),
    ("notice missing in one boot",
     [landing(LOW, 0x3e000000, MEMMAP_NOTICE), landing(LOW, 0x12e00000)], ["--fixed-output", *NOTICE],
     "fail: boot 1: the serial output does not contain"),
    ("physical place moved", [landing(LOW, 0x3e000000), landing(0x2000000, 0x12e00000)], ["--fixed-output"],
     "fail: expected one physical address, got 0x1600000, 0x2000000"),
    ("virtual base fixed as well", [landing(LOW, 0x400000), landing(LOW, 0x400000)], ["--fixed-output"],
     "fail: the virtual base never changed"),
    ("unrandomised", [landing(LOW, 0), landing(LOW, 0)], ["--same", "--expect", "displacement=0x0"], "pass"),
    ("same place, displaced", [landing(LOW, 0x400000), landing(LOW, 0x400000)],
     ["--same", "--expect", "displacement=0x0"], "fail: boot 0: expected displacement=0x0, got 0x400000"),
]


def as_expected(name, cmd, want, want_line=None):
    """Runs one runner command; reports and returns False when its verdict is not the one wanted."""
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    out = result.stdout.rstrip("\n").split("\n")
    expected_rc = 0 if want == "pass" else 1
    if (out[-1].startswith(f"scenario t: {want}") and result.returncode == expected_rc and
            (want_line is None or want_line in out[:-1])):
        return True
    print(f"case '{name}': got '{out[-1]}' (exit {result.returncode}), wanted 'scenario t: {want}...'" +
          (f" after '{want_line}'" if want_line else ""))
    if result.stderr:
        print(result.stderr)
    return False


def left_running(case_dir):
    """The pid of a software TPM stand-in that outlived its run, or None."""
    try:
        with open(os.path.join(case_dir, "swtpm", "pid")) as f:
            pid = int(f.read())
    except FileNotFoundError:
        return None
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return None
    return pid


def main(workdir):
    os.makedirs(workdir, exist_ok=True)
    files = {FACTS: os.path.join(workdir, FACTS)}
    with open(files[FACTS], "w") as f:
        f.write("packed_size=0x4000\nunpacked_size=0x10000\nkernel_min_area=0x10000\n")
    for name, script in FAKE_SWTPM.items():
        files[name] = os.path.join(workdir, name)
        with open(files[name], "w") as f:
            f.write(f"#!{sys.executable}\n{script}")
        os.chmod(files[name], 0o755)
    failures = 0
    for i, (name, text, status, pause, hlt, options, want, want_line) in enumerate(CASES):
        options = [files.get(o, o) for o in options]
        case_dir = os.path.join(workdir, str(i))
        cmd = [sys.executable, RUNNER, "--name", "t", "--timeout", "2", "--workdir", case_dir,
               *options, "--", sys.executable, "-c", FAKE_QEMU, text, str(status), str(pause), hlt,
               "-monitor", "none"]
        failures += not as_expected(name, cmd, want, want_line)
        pid = left_running(case_dir)
        if pid is not None:
            print(f"case '{name}': the software TPM (pid {pid}) still runs after the run")
            os.kill(pid, 9)
            failures += 1
    for i, (name, boots, options, want) in enumerate(SERIES_CASES):
        cmd = [sys.executable, SERIES_RUNNER, "--name", "t", "--boots", str(len(boots)), "--timeout", "10",
               "--workdir", os.path.join(workdir, f"series{i}"), "--facts", files[FACTS], *options,
               "--", sys.executable, "-c", FAKE_SERIES_QEMU, "|".join(boots)]
        failures += not as_expected(name, cmd, want)
    cases = len(CASES) + len(SERIES_CASES)
    print(f"runner self-test: {cases - failures}/{cases} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
