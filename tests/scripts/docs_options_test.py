#!/usr/bin/env python3
"""Every option a program's --help lists appears in that program's manual in
docs/, so --help and the manual say the same.
Usage: docs_options_test.py SOURCE_DIR PROGRAM"""
import os
import pathlib
import re
import subprocess
import sys

# Which manual documents each program's options.
MANUALS = {
    "QorTest": "console.md",
    "qor-call": "qor-call.md",
    "qor-run": "qor-run.md",
    "qor-store-sim": "simulator.md",
    "qor-import": "schemas-and-wsdl.md",
}

root, program = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
manual = root / "docs" / MANUALS[program.name]
env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
help_text = subprocess.run([str(program), "--help"], capture_output=True, text=True, env=env, timeout=60)
options = sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]+", help_text.stdout + help_text.stderr)))
if not options:
    print(f"{program.name} --help listed no option (status {help_text.returncode})")
    sys.exit(1)
text = manual.read_text(encoding="utf-8")
missing = [o for o in options if not re.search(re.escape(o) + r"(?![a-z0-9-])", text)]
print(f"{program.name}: {len(options)} options of --help, {len(options) - len(missing)} in docs/{manual.name}")
for o in missing:
    print(f"docs/{manual.name}: {o} of {program.name} --help is missing")
sys.exit(1 if missing else 0)
