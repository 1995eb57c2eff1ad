#!/usr/bin/env python3
"""Runs every example block of docs/*.md marked as runnable and checks its exit
status: 0, or the one the block names.

A runnable block is a fenced block whose info string is `sh runnable`, or
`sh runnable exit=N` for an example that shows a failure. It runs as written,
under `bash -e -o pipefail`, from a scratch copy of the repository's top (its
folders linked, build/bin/ the build's programs), against a simulator this
test starts on a free port with the drills the examples use
(--fail eBizPeek=fault --fail eBizCount=500). So that the blocks can read as a
user types them:
  - a line that starts that simulator in the background
    (`build/bin/qor-store-sim ... &`) is left out: it runs already;
  - 127.0.0.1:8080 and localhost:8080 stand for the simulator's address;
  - qor-call and qor-run given no --url are given the simulator's.
Settings and history go to the scratch folder, never the user's own.
Usage: docs_examples_test.py SOURCE_DIR BIN_DIR"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

root = pathlib.Path(sys.argv[1]).resolve()
bin_dir = pathlib.Path(sys.argv[2]).resolve()
DRILLS = ["--fail", "eBizPeek=fault", "--fail", "eBizCount=500"]
OPEN = re.compile(r"^```sh runnable(?: exit=(\d+))?\s*$")


def blocks():
    for page in sorted((root / "docs").glob("*.md")):
        lines = page.read_text(encoding="utf-8").split("\n")
        i = 0
        while i < len(lines):
            m = OPEN.match(lines[i])
            if not m:
                i += 1
                continue
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            if i == len(lines):
                raise SystemExit(f"docs/{page.name}:{start}: the runnable block is not closed")
            yield f"docs/{page.name}:{start}", "\n".join(body), int(m.group(1) or 0)
            i += 1


def start_simulator(work):
    log = open(work / "simulator.log", "w+")
    sim = subprocess.Popen([str(bin_dir / "qor-store-sim"), "--listen", "127.0.0.1:0", "--quiet"] + DRILLS,
                           stderr=log, stdout=subprocess.DEVNULL)
    for _ in range(200):
        log.seek(0)
        m = re.search(r"^listening on (127\.0\.0\.1:\d+)$", log.read(), re.M)
        if m:
            return sim, m.group(1)
        if sim.poll() is not None:
            break
        subprocess.run(["sleep", "0.05"])
    sim.kill()
    log.seek(0)
    raise SystemExit("the simulator did not start: " + log.read())


def scratch(work, address):
    """The repository's top with build/bin/ holding wrappers of the build's programs."""
    top = work / "top"
    top.mkdir()
    for entry in root.iterdir():
        if entry.name not in (".git", "build", "build-sanitize"):
            (top / entry.name).symlink_to(entry)
    wrappers = top / "build" / "bin"
    wrappers.mkdir(parents=True)
    url = f"http://{address}/Storews/StoreSrv.asmx"
    for program in bin_dir.iterdir():
        if not (program.is_file() and os.access(program, os.X_OK)):
            (wrappers / program.name).symlink_to(program)
            continue
        if program.name in ("qor-call", "qor-run"):
            text = ('#!/bin/sh\nfor a in "$@"; do case $a in --url|--url=*|--worker|--help|--version) '
                    f'exec "{program}" "$@";; esac; done\nexec "{program}" --url "{url}" "$@"\n')
        else:
            text = f'#!/bin/sh\nexec "{program}" "$@"\n'
        (wrappers / program.name).write_text(text)
        (wrappers / program.name).chmod(0o755)
    return top


def prepare(body, address):
    kept = [line for line in body.split("\n")
            if not re.match(r"^\s*build/bin/qor-store-sim\b.*&\s*(#.*)?$", line)]
    return re.sub(r"\b(127\.0\.0\.1|localhost):8080\b", address, "\n".join(kept))


found = list(blocks())
if not found:
    print("no runnable block in docs/")
    sys.exit(1)
work = pathlib.Path(tempfile.mkdtemp(prefix="qor-docs-"))
sim = None
failures = 0
try:
    sim, address = start_simulator(work)
    top = scratch(work, address)
    for n, (where, body, expected) in enumerate(found):
        home = work / f"home{n}"
        (home / "config").mkdir(parents=True)
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
                   XDG_DATA_HOME=str(home / "data"), QORTEST_HISTORY=str(home / "history.sqlite"),
                   QT_QPA_PLATFORM="offscreen", no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
        run_dir = work / f"run{n}"
        shutil.copytree(top, run_dir, symlinks=True)
        try:
            r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", prepare(body, address)], cwd=run_dir,
                               env=env, capture_output=True, text=True, timeout=300)
            status, out = r.returncode, r.stdout[-3000:] + r.stderr[-3000:]
        except subprocess.TimeoutExpired:
            status, out = "a time-out (300 s)", ""
        if status == expected:
            print(f"ok    {where} (exit {status})")
        else:
            failures += 1
            print(f"FAIL  {where}: exit {status}, the block documents {expected}\n{out}")
    print(f"{len(found)} runnable blocks, {failures} failing")
finally:
    if sim:
        sim.kill()
        sim.wait()
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failures else 0)
