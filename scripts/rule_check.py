"""What the checks of the project's own rules share (check_clock_readers.py,
check_include_order.py): the command line and the self-test's verdict.

A check is a function from the source root to a list of problem texts, and a
self-test that plants cases in temporary trees and counts its failures.
"""

import pathlib
import sys


def self_test_verdict(failures):
    """Prints the self-test's verdict; answers the exit status."""
    print("self-test: " + ("failed" if failures else "passed"))
    return 1 if failures else 0


def main(argv, problems, self_test):
    """check.py [SOURCE_ROOT] (default: this repository) prints every problem
    on standard error and fails when there is one; check.py --self-test runs
    the check's self-test."""
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = problems(root)
    for problem in found:
        print(problem, file=sys.stderr)
    return 1 if found else 0
