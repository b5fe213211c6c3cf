#!/usr/bin/env python3
"""The DOS runtime's printf knows %c and %% only, and the DOS build refuses
at compile time a call that would need any other conversion: each case
below is compiled against platform/dos/libc as the DOS build compiles, and
must compile or be refused as its row says."""
import os
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REFUSED = "the DOS runtime's printf knows %c and %% only"
NOT_CONSTANT = "not a constant expression"

# (the call, None if it compiles, else a text of the compiler's refusal)
CASES = [
    ('printf("%c", c)', None),
    ('printf("text\\n")', None),
    ('printf("")', None),
    ('printf("100%%\\n")', None),
    ('printf("%c%c %% %c\\n", c, c, c)', None),
    ('printf("%d", 1)', REFUSED),
    ('printf("%s", "x")', REFUSED),
    ('printf("%x\\n", 1)', REFUSED),
    ('printf("ends in %")', REFUSED),
    ('printf("%%%")', REFUSED),
    ('printf("%5c", c)', REFUSED),
    ('printf(format, c)', NOT_CONSTANT),
    ('(printf)("%d as it stands")', None),
]


def compile_call(call):
    source = ("#include <stdio.h>\nint f(char c, const char *format)\n{\n    (void)format;\n    return %s;\n}\n"
              % call)
    include = subprocess.run(["g++", "-print-file-name=include"], capture_output=True, text=True,
                             check=True).stdout.strip()
    args = ["g++", "-m16", "-std=c++17", "-ffreestanding", "-nostdinc", "-isystem", include, "-isystem",
            os.path.join(ROOT, "platform", "dos", "libc"), "-fno-exceptions", "-fno-rtti", "-Wall",
            "-Wno-format", "-Wno-format-extra-args", "-fsyntax-only", "-x", "c++", "-"]
    return subprocess.run(args, input=source, capture_output=True, text=True)


class PrintfFormatCheck(unittest.TestCase):
    def test_calls_compile_or_are_refused_as_each_row_says(self):
        for call, refusal in CASES:
            with self.subTest(call=call):
                result = compile_call(call)
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertNotEqual(result.returncode, 0, "compiled, but should be refused")
                    self.assertIn(refusal, result.stderr)


if __name__ == "__main__":
    unittest.main()
