#!/usr/bin/env python3
"""The Linux side of the Windows test run (scripts/test_windows.sh).

  windows_readers.py run READERS           run every recorded reader command
  windows_readers.py tests READERS NAME    the tests of binary NAME that called a reader,
                                           as a GoogleTest filter
  windows_readers.py report READERS RESULTS NAME...
                                           the result of both runs; exit 1 on a failure

A test run under Wine records each call of a reader in READERS/<binary>/<test>.<n>/: "in"
(a copy of the folder the command runs in), "command" and "test" (the test's full name).
"run" copies "in" to "out", runs the command there and leaves "output" and "status" beside
them; the second run of the test copies "out" back and takes the output and status.
"""
import pathlib
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree


def calls(readers, name=None):
    root = pathlib.Path(readers)
    binaries = [root / name] if name else sorted(p for p in root.iterdir() if p.is_dir())
    for binary in binaries:
        if binary.is_dir():
            yield from sorted(p for p in binary.iterdir() if (p / "command").exists())


def run(readers):
    count = 0
    for call in calls(readers):
        out = call / "out"
        shutil.rmtree(out, ignore_errors=True)
        shutil.copytree(call / "in", out, symlinks=True)
        command = (call / "command").read_text(encoding="utf-8")
        done = subprocess.run(["/bin/sh", "-c", "{ " + command + "; } 2>&1"], cwd=out,
                              stdout=subprocess.PIPE, timeout=600, check=False)
        (call / "output").write_bytes(done.stdout)
        (call / "status").write_text(str(done.returncode), encoding="ascii")
        # LibreOffice's profile is of no use to the test and large.
        shutil.rmtree(out / ".profile", ignore_errors=True)
        count += 1
    print(f"Linux readers: {count} files checked with python3 and LibreOffice")


def tests(readers, name):
    names = []
    for call in calls(readers, name):
        test = (call / "test").read_text(encoding="utf-8").strip()
        if test not in names:
            names.append(test)
    print(":".join(names))


def cases(path):
    """(full name, outcome, message) of every test in a GoogleTest XML report."""
    found = []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        full = case.get("classname") + "." + case.get("name")
        failure = case.find("failure")
        skipped = case.find("skipped")
        if failure is not None:
            found.append((full, "failed", failure.get("message", "").splitlines()[0:1]))
        elif skipped is not None or case.get("result") == "skipped":
            message = skipped.get("message", "") if skipped is not None else ""
            found.append((full, "skipped", message.strip()))
        elif case.get("status") == "run":
            found.append((full, "passed", ""))
    return found


def report(readers, results, names):
    ok = True
    totals = {"passed": 0, "skipped": 0, "replayed": 0}
    skipped = []
    for name in names:
        record = pathlib.Path(results) / f"{name}.record.xml"
        if not record.exists():
            print(f"{name}: no result (the binary did not run or crashed); see {name}.record.log")
            ok = False
            continue
        recorded = {(c / "test").read_text(encoding="utf-8").strip() for c in calls(readers, name)}
        replay = {}
        replay_path = pathlib.Path(results) / f"{name}.replay.xml"
        if recorded:
            if not replay_path.exists():
                print(f"{name}: the second run left no result; see {name}.replay.log")
                ok = False
            else:
                replay = {full: (outcome, message) for full, outcome, message in cases(replay_path)}
        for full, outcome, message in cases(record):
            if full in recorded:
                outcome, message = replay.get(full, ("failed", "not run again"))
                if outcome == "passed":
                    totals["replayed"] += 1
            if outcome == "failed":
                print(f"FAILED {full}: {message}")
                ok = False
            elif outcome == "skipped":
                skipped.append((full, message))
                totals["skipped"] += 1
            else:
                totals["passed"] += 1
    print(f"Windows (Wine): {totals['passed']} passed, of them {totals['replayed']} checked by "
          f"the Linux readers; {totals['skipped']} skipped:")
    for full, message in skipped:
        print(f"  {full}: {message}")
    return ok


def main(argv):
    if argv[1] == "run":
        run(argv[2])
    elif argv[1] == "tests":
        tests(argv[2], argv[3])
    elif argv[1] == "report":
        return 0 if report(argv[2], argv[3], argv[4:]) else 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
