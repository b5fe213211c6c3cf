#!/usr/bin/env python3
"""The DOS runtime's printf knows %c and %% only, and the DOS build refuses
at compile time a call that would need any other conversion: each case
below is compiled against platform/dos/libc as the DOS build compiles, and
must compile or be refused as its row says. printf("%c", c) is putchar(c)
by the header itself, whatever the compiler's built-in functions: the
receive path's one DOS write a drain pass rests on it."""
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


def compile_call(call, output=("-fsyntax-only",)):
    source = ("#include <stdio.h>\nint f(char c, const char *format)\n{\n    (void)format;\n    return %s;\n}\n"
              % call)
    include = subprocess.run(["g++", "-print-file-name=include"], capture_output=True, text=True,
                             check=True).stdout.strip()
    args = ["g++", "-m16", "-std=c++17", "-ffreestanding", "-nostdinc", "-isystem", include, "-isystem",
            os.path.join(ROOT, "platform", "dos", "libc"), "-fno-exceptions", "-fno-rtti", "-fno-pic", "-Wall",
            "-Wno-format", "-Wno-format-extra-args"] + list(output) + ["-x", "c++", "-"]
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

    def test_a_char_alone_is_putchar_with_and_without_the_compilers_builtins(self):
        for flags in (["-Os"], ["-Os", "-fno-builtin"], ["-O0"], ["-O2", "-fno-builtin-printf"]):
            with self.subTest(flags=" ".join(flags)):
                result = compile_call('printf("%c", c)', flags + ["-S", "-o", "-"])
                self.assertEqual(result.returncode, 0, result.stderr)
                calls = [line.split()[1] for line in result.stdout.splitlines()
                         if line.split()[:1] in (["call"], ["calll"], ["jmp"], ["jmpl"])]
                self.assertTrue(any("putchar" in c for c in calls), result.stdout)
                self.assertFalse(any("printf" in c and "dos_printf" not in c for c in calls), calls)


if __name__ == "__main__":
    unittest.main()
