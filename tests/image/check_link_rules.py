#!/usr/bin/python3
"""Links the image's objects once as they are (which must succeed) and once with
each fixture object added (which must fail with the rule's message).

  check_link_rules.py INPUTS_FILE LINKER -- LINK_OPTIONS...
"""
import subprocess
import sys
import tempfile

# A fixture that redefines one of the image's own variables goes first and
# wins over the image's definition.
REDEFINES = {"persistent_in_bss"}

EXPECTED = {
    "dynamic_relocation": "image check: the image has a dynamic relocation",
    "got_entry": "image check: the image has a GOT entry",
    "persistent_in_bss": "image check: sev_status_cache must be in initialised data",
    "data_overflow": "image check: initialised data outgrows its room",
}


def link(linker, options, objects):
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run([linker] + options + objects + ["-o", f"{d}/out.elf"], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def main():
    inputs_file, linker = sys.argv[1], sys.argv[2]
    options = sys.argv[sys.argv.index("--") + 1:]
    inputs = dict(line.strip().split("=", 1) for line in open(inputs_file) if "=" in line)
    objects = [o for o in inputs["objects"].split(";") if o]
    fixtures = [o for o in inputs["fixtures"].split(";") if o]
    failures = []

    status, output = link(linker, options, objects)
    if status != 0:
        failures.append(f"the image's own objects do not link:\n{output}")
    seen = set()
    for fixture in fixtures:
        name = next((n for n in EXPECTED if f"/{n}.S." in fixture), None)
        if name is None:
            failures.append(f"no expectation for fixture {fixture}")
            continue
        seen.add(name)
        if name in REDEFINES:
            status, output = link(linker, options + ["-Wl,--allow-multiple-definition"], [fixture] + objects)
        else:
            status, output = link(linker, options, objects + [fixture])
        if status == 0:
            failures.append(f"{name}: the link succeeded")
        elif EXPECTED[name] not in output:
            failures.append(f"{name}: the link failed without the message {EXPECTED[name]!r}:\n{output}")
        else:
            print(f"{name}: refused: {EXPECTED[name]}")
    for name in set(EXPECTED) - seen:
        failures.append(f"fixture {name} was not built")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
