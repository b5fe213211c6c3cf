"""What each Python suite's script does when CTest runs it: `--list` names its
cases, `--check` says which of its prerequisites are missing (status 1 when
any is), anything else runs the cases it is given."""

import sys
import unittest


def prerequisites_met(problems):
    """Prints each missing prerequisite, with how to get it; true when none is."""
    for p in problems:
        print(p)
    return not problems


def failed(case):
    """True, in its tearDown, when the running test case has failed or
    raised: the harnesses then show the emulator's log."""
    outcome = getattr(case, "_outcome", None)
    if outcome is None:
        return False
    errors = getattr(outcome, "errors", None)
    if errors is not None:  # Python 3.10 and before keep them here
        return any(e for _, e in errors)
    result = outcome.result  # from 3.11 on they go straight to the result
    return any(t is case for t, _ in result.errors + result.failures)


def main(case_class, check_prerequisites):
    if sys.argv[1:] == ["--list"]:
        print("\n".join(n for n in sorted(dir(case_class)) if n.startswith("test_")))
    elif sys.argv[1:] == ["--check"]:
        sys.exit(0 if check_prerequisites() else 1)
    else:
        unittest.main()
