#!/usr/bin/python3
"""Runs one boot scenario: one QEMU command under a hard time bound, its serial
output in a file, then the probe kernel's report checked against the
expectations. Prints one final line, "scenario NAME: pass" or
"scenario NAME: fail: REASON", and exits 0 or 1.

  run_scenario.py --name NAME --timeout SECONDS --workdir DIR
                  [--expect KEY=VALUE] [--expect-key KEY] [--expect-match KEY=REGEX]
                  [--expect-line TEXT] [--expect-last-line TEXT] [--expect-text TEXT]
                  [--expect-status N | --expect-halt] [--end-when-met]
                  [--probe pass|fail|absent] [--boot-cost FACTS-FILE] [--swtpm PROGRAM]
                  -- QEMU-COMMAND...

The runner adds "-serial file:DIR/serial.log" to the command; DIR is emptied
first. By default a scenario passes only when the report ends in
"probe: pass" and QEMU exits with status 1 (isa-debug-exit value 0).

--expect-line: some line contains TEXT; --expect-last-line: the last
non-empty line does; --expect-text: the serial output (CR LF read as LF)
contains TEXT exactly, the two characters \n in TEXT standing for a newline.
The firmware console's terminal control sequences are left out of the output
for all of these and for the report.

--expect-halt: the machine must stop in a halt loop. QEMU gets an HMP monitor
on a unix socket in place of "-monitor none"; once the serial log meets the
expectations, the runner reads "info registers" until two readings in a row
show HLT=1, then kills QEMU. QEMU exiting (a reset, with -no-reboot) fails,
and so does a CPU not halted at the time bound.

--end-when-met: for a run that would go on after what it is to show (firmware
moving on to its next boot option once an image returned): the runner reads
the serial log while QEMU runs and kills QEMU as soon as the log meets the
expectations; the run passes then, whatever its status would have been. QEMU
exiting first is judged as usual, and the time bound still holds.

--swtpm: a software TPM 2.0 for this run: the runner starts PROGRAM (swtpm)
with its state and log in DIR/swtpm and its control socket in a short
temporary directory, waits for the socket, adds the TPM device (tpm-tis) to
the command, and once QEMU is gone ends swtpm if it has not ended itself.

--boot-cost: after a passing report, prints the probe's tsc_cycles (guest
instructions from the loader's jump to the kernel's entry under
"-icount shift=0") and that count per decompressed byte, the unpacked_size of
the payload facts file given.
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TAIL_LINES = 40
REPORT_START = "entry_phys="
KEY_LINE = re.compile(r"^([a-z0-9_]+)=(.*)$")
# The firmware console's control sequences (screen clears, cursor moves, modes).
TERMINAL_CONTROL = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")
POLL_SECONDS = 0.2
HALT_READINGS = 2
MONITOR_PROMPT = b"(qemu) "
MONITOR_TIMEOUT_SECONDS = 5
SWTPM_START_SECONDS = 10
SWTPM_END_SECONDS = 2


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
    p.add_argument("--expect-last-line", metavar="TEXT")
    p.add_argument("--expect-text", action="append", default=[], metavar="TEXT")
    outcome = p.add_mutually_exclusive_group()
    outcome.add_argument("--expect-status", type=int, default=1)
    outcome.add_argument("--expect-halt", action="store_true")
    p.add_argument("--end-when-met", action="store_true")
    p.add_argument("--probe", choices=["pass", "fail", "absent"], default="pass")
    p.add_argument("--boot-cost", metavar="FACTS-FILE")
    p.add_argument("--swtpm", metavar="PROGRAM")
    args = p.parse_args(argv[:split])
    args.command = argv[split + 1:]
    if not args.command:
        p.error("no QEMU command after '--'")
    if "-serial" in args.command:
        p.error("the runner sets -serial itself")
    if args.end_when_met and args.expect_halt:
        p.error("--end-when-met and --expect-halt exclude each other")
    for item in args.expect + args.expect_match:
        if "=" not in item:
            p.error(f"expectation {item!r} is not KEY=VALUE")
    return args


class Outcome:
    """How the QEMU run ended: its exit status (None while it still ran), a
    failure of the run itself, whether the runner ended it once the serial log
    met the expectations, and for halting scenarios the monitor's view."""

    def __init__(self, status=None, error=None, halted=False, registers=None, met=False):
        self.status, self.error, self.halted, self.registers = status, error, halted, registers
        self.met = met


def start(command, out):
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                            start_new_session=True)


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


class Swtpm:
    """One software TPM for one QEMU run: started in its own process group
    with its state and log in state_dir, its control socket in a short
    temporary directory (unix socket paths are limited to about 100 bytes)."""

    def __init__(self, program, state_dir):
        self.program, self.state_dir = program, state_dir
        self.socket_dir = tempfile.mkdtemp(prefix="swtpm-")
        self.socket = os.path.join(self.socket_dir, "ctrl.sock")
        self.proc = None

    def start(self):
        """Starts swtpm and waits for its socket; returns why it failed, or None."""
        os.makedirs(self.state_dir)
        command = [self.program, "socket", "--tpm2", "--tpmstate", f"dir={self.state_dir}",
                   "--ctrl", f"type=unixio,path={self.socket}", "--terminate",
                   "--log", f"file={os.path.join(self.state_dir, 'log')},level=1"]
        with open(os.path.join(self.state_dir, "swtpm.out"), "wb") as out:
            try:
                self.proc = start(command, out)
            except OSError as e:
                return f"cannot start {self.program}: {e.strerror}"
        deadline = time.monotonic() + SWTPM_START_SECONDS
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None:
                return f"swtpm exited with status {self.proc.returncode} before its socket appeared"
            if time.monotonic() >= deadline:
                return f"no swtpm socket after {SWTPM_START_SECONDS} s"
            time.sleep(POLL_SECONDS / 4)
        return None

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis,tpmdev=tpm0"]

    def end(self):
        """swtpm ends by itself once QEMU has gone; ended here if it does not."""
        if self.proc is not None:
            try:
                self.proc.wait(timeout=SWTPM_END_SECONDS)
            except subprocess.TimeoutExpired:
                pass
            stop(self.proc)
        shutil.rmtree(self.socket_dir, ignore_errors=True)


def run(command, timeout, out_path, met=None):
    """Runs command in its own process group until it exits or the bound; with
    met (a function of no arguments), also until met() holds, polled while it
    runs: the command is killed then."""
    with open(out_path, "wb") as out:
        try:
            proc = start(command, out)
        except OSError as e:
            return Outcome(error=f"cannot start {command[0]}: {e.strerror}")
        deadline = time.monotonic() + timeout
        try:
            while True:
                left = max(0.0, deadline - time.monotonic())
                try:
                    return Outcome(status=proc.wait(timeout=left if met is None else min(left, POLL_SECONDS)))
                except subprocess.TimeoutExpired:
                    pass
                if met is not None and met():
                    return Outcome(met=True)
                if time.monotonic() >= deadline:
                    return Outcome(error=f"timeout after {timeout:g} s")
        finally:
            stop(proc)


def monitor_registers(path):
    """The text of HMP's "info registers", or None when the monitor does not answer."""
    def read_until_prompt(sock):
        data = b""
        while not data.endswith(MONITOR_PROMPT):
            chunk = sock.recv(4096)
            if not chunk:
                return None
            data += chunk
        return data

    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(MONITOR_TIMEOUT_SECONDS)
            sock.connect(path)
            if read_until_prompt(sock) is None:
                return None
            sock.sendall(b"info registers\n")
            answer = read_until_prompt(sock)
    except OSError:
        return None
    return answer.decode("utf-8", errors="replace") if answer is not None else None


def is_halted(registers):
    return registers is not None and re.search(r"\bHLT=1\b", registers) is not None


def run_until_halt(args, command, out_path, serial_log, monitor):
    """Runs command until the serial log meets the expectations and the CPU
    stays halted, or until the bound; QEMU is killed either way."""
    with open(out_path, "wb") as out:
        try:
            proc = start(command, out)
        except OSError as e:
            return Outcome(error=f"cannot start {command[0]}: {e.strerror}")
        try:
            deadline = time.monotonic() + args.timeout
            readings = 0
            while True:
                try:
                    return Outcome(status=proc.wait(timeout=POLL_SECONDS))
                except subprocess.TimeoutExpired:
                    pass
                expired = time.monotonic() >= deadline
                if expired or not serial_reasons(args, read_lines(serial_log), read_text(serial_log)):
                    registers = monitor_registers(monitor)
                    readings = readings + 1 if is_halted(registers) else 0
                    if readings >= HALT_READINGS or expired:
                        return Outcome(halted=readings > 0, registers=registers)
        finally:
            stop(proc)


def read_text(path):
    """The serial output with CR LF read as LF, without terminal control
    sequences: OVMF clears the screen right before it starts an image, and
    the probe's first line follows on the same line."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""
    return TERMINAL_CONTROL.sub("", text).replace("\r\n", "\n")


def read_lines(path):
    # A lone carriage return ends a line too: firmware and loaders leave lone
    # ones in front of the probe's first line.
    return read_text(path).replace("\r", "\n").split("\n")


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


def report_values(lines):
    values = {}
    for key, value in report_of(lines)[0]:
        values.setdefault(key, []).append(value)
    return values


def serial_reasons(args, lines, text):
    """Why the serial log does not meet the expectations (empty: it does)."""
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
    values = report_values(lines)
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
    for want in args.expect_text:
        if want.replace("\\n", "\n") not in text:
            reasons.append(f"the serial output does not contain {want!r}")
    if args.expect_last_line is not None:
        last = ([l for l in lines if l.strip()] or [""])[-1]
        if args.expect_last_line not in last:
            reasons.append(f"the last line {last!r} does not contain {args.expect_last_line!r}")
    if args.boot_cost and args.probe == "pass" and "tsc_cycles" not in values:
        reasons.append("no tsc_cycles in the report (the loader's tsc option)")
    return reasons


def check(args, outcome, lines, text):
    """Returns the list of reasons why the scenario failed (empty: it passed)."""
    if outcome.error:
        return [outcome.error]
    reasons = serial_reasons(args, lines, text)
    if outcome.met:
        return reasons  # the runner ended the run: QEMU's status does not count
    if not args.expect_halt:
        if outcome.status != args.expect_status:
            reasons.append(f"wrong status: QEMU exited with {outcome.status}, expected {args.expect_status}")
    elif outcome.status is not None:
        reasons.append(f"QEMU exited with status {outcome.status}, expected it to stay halted")
    elif not outcome.halted:
        state = [l.strip() for l in (outcome.registers or "").splitlines() if "HLT=" in l]
        reasons.append("the CPU is not halted at the bound" + (f" ({state[0]})" if state else
                                                                 " (no answer from the monitor)"))
    return reasons


def unpacked_size(facts_path):
    with open(facts_path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "unpacked_size":
                return int(value, 0)
    raise SystemExit(f"run_scenario.py: no unpacked_size= in {facts_path}")


def print_boot_cost(facts_path, lines):
    cycles = report_values(lines).get("tsc_cycles")
    if not cycles:
        return
    instructions = int(cycles[-1], 0)
    size = unpacked_size(facts_path)
    print(f"boot cost: {instructions} guest instructions from the image's entry to the kernel's entry")
    print(f"boot cost: {instructions / size:.3f} instructions per decompressed byte ({size} bytes)")


def main(argv):
    args = parse_args(argv)
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    serial_log = os.path.join(args.workdir, "serial.log")
    qemu_out = os.path.join(args.workdir, "qemu.out")
    command = args.command + ["-serial", f"file:{serial_log}"]
    monitor_dir = None
    if args.expect_halt:
        # A short directory: unix socket paths are limited to about 100 bytes.
        monitor_dir = tempfile.mkdtemp(prefix="scenario-")
        monitor = os.path.join(monitor_dir, "monitor.sock")
        spec = f"unix:{monitor},server=on,wait=off"
        if "-monitor" in command:
            command[command.index("-monitor") + 1] = spec
        else:
            command += ["-monitor", spec]
    swtpm = Swtpm(args.swtpm, os.path.join(args.workdir, "swtpm")) if args.swtpm else None
    if swtpm:
        command += swtpm.qemu_args()
    with open(os.path.join(args.workdir, "command.txt"), "w") as f:
        f.write(shlex.join(command) + "\n")

    try:
        failed_start = swtpm.start() if swtpm else None
        if failed_start:
            outcome = Outcome(error=failed_start)
        elif args.expect_halt:
            outcome = run_until_halt(args, command, qemu_out, serial_log, monitor)
        elif args.end_when_met:
            outcome = run(command, args.timeout, qemu_out,
                          met=lambda: not serial_reasons(args, read_lines(serial_log), read_text(serial_log)))
        else:
            outcome = run(command, args.timeout, qemu_out)
    finally:
        if swtpm:
            swtpm.end()
        if monitor_dir:
            shutil.rmtree(monitor_dir, ignore_errors=True)
    lines = read_lines(serial_log)
    reasons = check(args, outcome, lines, read_text(serial_log))
    if not reasons:
        if args.boot_cost:
            print_boot_cost(args.boot_cost, lines)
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
