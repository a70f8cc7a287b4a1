"""tests/gui/run_suite.py: a suite is run once more only when the driven web
process died, and a real failure or a second crash still fails it.

    python3 -m unittest discover -s scripts/tests
"""

import os
import subprocess
import sys
import tempfile
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "gui", "run_suite.py")
CRASH = "WebDriverError: invalid session id: session deleted because of page crash or hang."

# Each run of the fake suite takes the next of its answers: (what it prints, its exit status).
SUITE = """
import sys
answers = %r
count = %r
import os
n = int(open(count).read() or 0) if os.path.exists(count) else 0
with open(count, "w") as f:
    f.write(str(n + 1))
text, status = answers[min(n, len(answers) - 1)]
print(text)
sys.exit(status)
"""


class RunSuite(unittest.TestCase):
    def run_with(self, answers):
        with tempfile.TemporaryDirectory() as tmp:
            suite, count = os.path.join(tmp, "suite.py"), os.path.join(tmp, "count")
            with open(suite, "w") as f:
                f.write(SUITE % (answers, count))
            done = subprocess.run([sys.executable, RUNNER, suite], capture_output=True, text=True)
            with open(count) as f:
                return done.returncode, int(f.read())

    def test_only_a_crash_of_the_web_process_earns_a_second_run(self):
        cases = [
            ("passes", [("OK", 0)], 0, 1),
            ("crash, then passes", [(CRASH, 1), ("OK", 0)], 0, 2),
            ("crash twice", [(CRASH, 1), (CRASH, 1)], 1, 2),
            ("crash, then a real failure", [(CRASH, 1), ("AssertionError", 1)], 1, 2),
            ("a real failure", [("AssertionError: the tray did not come up", 1)], 1, 1),
        ]
        for name, answers, status, runs in cases:
            with self.subTest(name):
                self.assertEqual(self.run_with(answers), (status, runs))


if __name__ == "__main__":
    unittest.main()
