#!/usr/bin/python3
"""Fails when a program source includes a folder it must not reach.

The folders depend in one direction only, so that a lower layer builds, tests
and reads without the ones above it:
  - a folder of server/ includes only itself and the server folders before it
    in FOLDER_ORDER (and common/ and docstore/);
  - docstore/ never includes server/: the store is a library of its own;
  - common/ serves both, so it includes neither server/ nor docstore/.
Every breach is reported as file:line with the include and the rule it breaks.

Usage: check_include_order.py [SOURCE_ROOT]   (default: this repository)
       check_include_order.py --self-test
"""

import pathlib
import re
import sys
import tempfile

import rule_check

# The server's folders, lowest first.
FOLDER_ORDER = ("base", "devices", "config", "store", "auth", "core", "api", "control", "cli")
SCANNED = ("server", "common", "docstore")
SUFFIXES = {".h", ".cpp", ".hpp", ".cc"}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def strip_comments(text):
    """The source without // and /* */ comments, line numbers kept."""
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def rule_broken(source, target):
    """Why `source` (a path relative to the root) may not include `target`,
    or None when it may."""
    source_parts = source.split("/")
    target_parts = target.split("/")
    top = source_parts[0]
    target_top = target_parts[0]
    if top == "common" and target_top in ("server", "docstore"):
        return f"common/ serves the store and the server alike and never includes {target_top}/"
    if top == "docstore" and target_top == "server":
        return "docstore/ is a library of its own and never includes server/"
    if top != "server" or target_top != "server":
        return None
    if len(source_parts) < 3 or len(target_parts) < 3:
        return None  # files directly under server/ name no folder
    folder, target_folder = source_parts[1], target_parts[1]
    for name in (folder, target_folder):
        if name not in FOLDER_ORDER:
            return (f"server/{name}/ is not in the folder order "
                    f"({', '.join(FOLDER_ORDER)}): add it to FOLDER_ORDER in "
                    "scripts/check_include_order.py where it belongs")
    if FOLDER_ORDER.index(target_folder) > FOLDER_ORDER.index(folder):
        return (f"server/{folder}/ includes only folders before it in the order "
                f"{', '.join(FOLDER_ORDER)}; {target_folder} comes after {folder}")
    return None


def breaches(root):
    """Every include against the order, as 'file:line: message' texts."""
    out = []
    for folder in SCANNED:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            source = path.relative_to(root).as_posix()
            text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                why = rule_broken(source, match.group(1))
                if why:
                    out.append(f"{source}:{number}: #include \"{match.group(1)}\": {why}")
    return out


def self_test():
    """The check finds each kind of breach at its line, and passes over
    allowed includes, commented-out ones and system headers."""
    cases = [
        # (file, its text, the 'file:line' reported, or None when allowed)
        ("server/store/x.cpp", '#include <vector>\n#include "server/core/server.h"\n',
         "server/store/x.cpp:2"),
        ("server/base/x.h", '#include "server/cli/main.h"\n', "server/base/x.h:1"),
        ("server/api/x.cpp", '#include "server/control/x.h"\n', "server/api/x.cpp:1"),
        ("server/newthing/x.cpp", '#include "server/base/x.h"\n', "server/newthing/x.cpp:1"),
        ("docstore/db/x.cpp", '\n\n#include "server/base/x.h"\n', "docstore/db/x.cpp:3"),
        ("common/x.cpp", '#include "docstore/db/db.h"\n', "common/x.cpp:1"),
        ("common/json/x.h", '#  include <server/base/x.h>\n', "common/json/x.h:1"),
        ("server/cli/x.cpp", '#include "server/base/x.h"\n#include "server/api/x.h"\n'
         '#include "server/cli/y.h"\n#include "docstore/db/db.h"\n#include "common/error.h"\n',
         None),
        ("server/base/x.cpp", '#include "server/base/y.h"\n', None),
        ("docstore/db/x.cpp", '#include "common/error.h"\n#include "docstore/data/x.h"\n', None),
        ("server/base/x.cpp", '// #include "server/cli/main.h"\n/* #include "server/api/x.h" */\n',
         None),
        ("tests/server/x_test.cpp", '#include "server/cli/x.h"\n', None),
    ]
    failures = 0
    for path, text, expected in cases:
        with tempfile.TemporaryDirectory() as temp:
            root = pathlib.Path(temp)
            target = root / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text)
            found = breaches(root)
            if expected is None:
                ok = not found
            else:
                ok = len(found) == 1 and found[0].startswith(expected + ": ")
            if not ok:
                failures += 1
                print(f"self-test: {path}: {text.strip()!r}: expected "
                      f"{expected or 'nothing'}, got {found}")
    return rule_check.self_test_verdict(failures)


if __name__ == "__main__":
    sys.exit(rule_check.main(sys.argv, breaches, self_test))
