#!/usr/bin/python3
"""Fails when a program source reads the system clock anywhere but where it may.

The simulator's time is one clock that users can move (server/base/sim_clock):
a second reader of the system clock would date, age or time something on the
real clock and come apart from everything else once the clock jumps. So every
call that reads a clock, outside tests and benchmarks, must be one of those
listed in ALLOWED, each with how many such calls the file holds and why it
does not read the simulator's time.

Usage: check_clock_readers.py [SOURCE_ROOT]   (default: this repository)
       check_clock_readers.py --self-test
"""

import pathlib
import re
import sys
import tempfile

import rule_check

# The folders of program code; tests/ and bench/ may time what they like.
SCANNED = ("server", "common", "docstore")
SUFFIXES = {".h", ".cpp", ".hpp", ".cc"}

# Calls that read a clock: now() of any clock type or alias (std::chrono's
# clocks, a local `using Clock = ...`), and the C and POSIX readers.
CLOCK_READ = re.compile(
    r"\b[A-Za-z_]\w*::now\s*\("
    r"|\bstd::time\s*\("
    r"|(?<![\w.:>])time\s*\(\s*(?:nullptr|NULL|0)\s*\)"
    r"|\b(?:gettimeofday|clock_gettime|timespec_get|ftime)\s*\("
)

# path -> (number of clock reads in it, why they are not the simulator's time)
ALLOWED = {
    "server/base/sim_clock.cpp": (
        1, "the simulator clock itself: system time plus its offset"),
    "server/core/pipeline.cpp": (
        2, "how long an exchange took (steady clock): an elapsed real duration, not a date"),
    "server/cli/http_client.cpp": (
        1, "the client's connect time-out (steady clock): an elapsed real duration"),
    "server/core/event_feed.h": (
        1, "the feed's epoch: tells one run of the log from the next, never shown as a time"),
    "common/random.cpp": (
        1, "entropy for the pseudo-random seed when no -seed is given; common/ serves the "
           "store library too, which cannot see server/"),
    "docstore/log/log.cpp": (
        1, "the store library's own diagnostic lines on standard error are dated by the "
           "machine; the library never includes server/"),
    "docstore/db/db.cpp": (
        3, "the store's auto-sync timer (steady clock, real seconds between syncs) and a "
           "unique name for a scrub's temporary directory"),
}


def strip_comments(text):
    """The source without // and /* */ comments (string literals are kept)."""
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def clock_reads(root):
    """{relative path: [(line number, line), ...]} of every clock read."""
    found = {}
    for folder in SCANNED:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
            for number, line in enumerate(text.splitlines(), 1):
                if CLOCK_READ.search(line):
                    found.setdefault(path.relative_to(root).as_posix(), []).append(
                        (number, line.strip()))
    return found


def problems(root):
    out = []
    reads = clock_reads(root)
    for path, lines in sorted(reads.items()):
        allowed = ALLOWED.get(path, (0, ""))[0]
        if len(lines) > allowed:
            where = "; ".join(f"line {n}: {line}" for n, line in lines)
            out.append(f"{path}: {len(lines)} clock read(s), {allowed} allowed ({where}). "
                       "Read the time through server/base/sim_clock.h (sim_clock::Now, "
                       "CurrentTimeString, CurrentUnixTime), or list the read in "
                       "scripts/check_clock_readers.py with why it is not the simulator's time.")
    for path, (allowed, _) in sorted(ALLOWED.items()):
        count = len(reads.get(path, []))
        if count < allowed:
            out.append(f"{path}: {count} clock read(s) where {allowed} are listed as allowed: "
                       "lower the count in scripts/check_clock_readers.py")
    return out


def self_test():
    """The check finds a planted reader, an extra read in a listed file, and
    passes over comments and the simulator clock's own readers."""
    cases = [
        ("server/api/x.cpp", "auto t = std::chrono::system_clock::now();\n", True),
        ("server/api/x.cpp", "using C = std::chrono::steady_clock;\nauto t = C::now();\n", True),
        ("common/x.cpp", "std::time_t t = time(nullptr);\n", True),
        ("server/core/x.h", "timespec ts; clock_gettime(CLOCK_REALTIME, &ts);\n", True),
        ("server/core/pipeline.cpp",
         "a = std::chrono::steady_clock::now();\nb = std::chrono::steady_clock::now();\n"
         "c = std::chrono::steady_clock::now();\n", True),
        ("server/api/x.cpp", "// system_clock::now() is not called here\n", False),
        ("server/api/x.cpp", "/* time(nullptr) */ auto t = sim_clock::Now();\n", False),
        ("server/api/x.cpp", "auto t = std::chrono::system_clock::from_time_t(s);\n", False),
        ("tests/x_test.cpp", "auto t = std::chrono::system_clock::now();\n", False),
    ]
    failures = 0
    for path, text, should_fail in cases:
        with tempfile.TemporaryDirectory() as temp:
            root = pathlib.Path(temp)
            # The listed files hold exactly their allowed reads.
            for listed, (count, _) in ALLOWED.items():
                (root / listed).parent.mkdir(parents=True, exist_ok=True)
                (root / listed).write_text("x = std::chrono::steady_clock::now();\n" * count)
            target = root / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text)
            found = bool(problems(root))
            if found != should_fail:
                failures += 1
                print(f"self-test: {path}: {text.strip()!r}: "
                      f"{'found nothing' if should_fail else 'flagged wrongly'}")
    return rule_check.self_test_verdict(failures)


if __name__ == "__main__":
    sys.exit(rule_check.main(sys.argv, problems, self_test))
