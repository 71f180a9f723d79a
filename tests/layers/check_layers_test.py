#!/usr/bin/env python3
"""scripts/check-layers.py refuses what breaks the layers and passes this tree.

Each folder of fixtures/ is a small tree of violations (and of allowed forms
beside them): the check must fail on it and print exactly the lines of its
file `expected`, no more (an allowed form reported is a fault too), no fewer.
"""
import pathlib
import subprocess
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CHECK = ROOT / "scripts" / "check-layers.py"
FIXTURES = HERE / "fixtures"


def run_check(*arguments):
    done = subprocess.run([sys.executable, str(CHECK), *arguments], capture_output=True, text=True, timeout=120)
    problems = [line for line in done.stdout.splitlines() if line and not line.startswith("check-layers:")]
    return done.returncode, problems, done.stdout + done.stderr


class FixturesAreRefused(unittest.TestCase):
    def test_each_fixture(self):
        fixtures = sorted(path for path in FIXTURES.iterdir() if path.is_dir())
        self.assertTrue(fixtures, "no fixtures found")
        for fixture in fixtures:
            with self.subTest(fixture=fixture.name):
                expected = (fixture / "expected").read_text().splitlines()
                status, problems, output = run_check("--root", str(fixture))
                self.assertEqual(status, 1, output)
                self.assertEqual(sorted(problems), sorted(line for line in expected if line), output)


class TheTreePasses(unittest.TestCase):
    def test_repository(self):
        status, problems, output = run_check()
        self.assertEqual(status, 0, output)
        self.assertEqual(problems, [], output)


if __name__ == "__main__":
    unittest.main()
