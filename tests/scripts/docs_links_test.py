#!/usr/bin/env python3
"""Every link in README.md and docs/*.md resolves inside the repository: a
relative file link names a file or folder that is there, and an #anchor names
a heading of the file it points into. Links to the network are not followed. In a git checkout, a linked file
that git ignores is a fault too: it is there only on the machine that made it.
Usage: docs_links_test.py SOURCE_DIR"""
import pathlib
import re
import shutil
import subprocess
import sys

root = pathlib.Path(sys.argv[1]).resolve()
pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))

LINK = re.compile(r"(?<!\\)!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REF = re.compile(r"^\s*\[[^\]]+\]:\s*(\S+)", re.M)


def prose(text):
    """The text outside fenced blocks and inline code, where links live."""
    out, fence = [], None
    for line in text.split("\n"):
        m = re.match(r"^\s*(```+|~~~+)", line)
        if m:
            if fence is None:
                fence = m.group(1)[:3]
            elif m.group(1).startswith(fence):
                fence = None
            out.append("")
            continue
        out.append("" if fence else re.sub(r"`[^`]*`", "", line))
    return "\n".join(out)


def anchors(path):
    """The anchors GitHub gives the headings of a Markdown file."""
    seen, result = {}, set()
    fence = None
    for line in path.read_text(encoding="utf-8").split("\n"):
        m = re.match(r"^\s*(```+|~~~+)", line)
        if m:
            fence = None if fence else m.group(1)[:3]
            continue
        if fence:
            continue
        h = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not h:
            continue
        text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", h.group(1))
        slug = re.sub(r"[^\w\- ]", "", text.lower().replace("`", "")).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        result.add(slug if n == 0 else f"{slug}-{n}")
    for m in re.finditer(r'<a\s+(?:name|id)="([^"]+)"', path.read_text(encoding="utf-8")):
        result.add(m.group(1))
    return result


problems, count, checked = [], 0, set()
for page in pages:
    text = prose(page.read_text(encoding="utf-8"))
    targets = [m.group(1) for m in LINK.finditer(text)] + REF.findall(text)
    for target in targets:
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):  # http:, mailto: ...
            continue
        count += 1
        file_part, _, anchor = target.partition("#")
        dest = page if not file_part else (page.parent / file_part).resolve()
        where = f"{page.relative_to(root)}: ({target})"
        if root not in dest.parents and dest != root:
            problems.append(f"{where} points outside the repository")
        elif not dest.exists():
            problems.append(f"{where}: {file_part} does not exist")
        else:
            checked.add(dest)
            if anchor and dest.suffix == ".md" and anchor not in anchors(dest):
                problems.append(f"{where}: {dest.relative_to(root)} has no heading #{anchor}")

# Files git ignores never reach anyone else's checkout. Where git is not
# installed (a machine that only builds a clone), such a file is missing
# from the clone and fails the check above.
linked = sorted({str(d.relative_to(root)) for d in checked if d.is_file()})
if linked and (root / ".git").exists() and shutil.which("git"):
    r = subprocess.run(["git", "-C", str(root), "check-ignore", "--no-index", "--stdin"], input="\n".join(linked),
                       capture_output=True, text=True)
    for path in r.stdout.split():
        problems.append(f"{path} is linked but git ignores it (.gitignore): it would not be committed")

print(f"{count} links in {len(pages)} pages")
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
