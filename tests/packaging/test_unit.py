"""The systemd unit that the package ships: how exposed systemd rates it."""
import os
import re
import shutil
import subprocess
import unittest

# The figure README.md gives; the unit must stay at or below it.
MAX_EXPOSURE = 4.0


class UnitExposureTest(unittest.TestCase):
    def test_exposure_stays_low(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed (Debian package systemd)")
        unit = os.environ["ZANDORPLAY_UNIT_FILE"]
        result = subprocess.run([analyze, "security", "--offline=true", unit],
                                capture_output=True, text=True, timeout=60)
        found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", result.stdout)
        self.assertIsNotNone(found, result.stdout + result.stderr)
        exposure = float(found.group(1))
        print(f"unit exposure: {exposure} (at most {MAX_EXPOSURE})")
        self.assertLessEqual(exposure, MAX_EXPOSURE, result.stdout)


if __name__ == "__main__":
    unittest.main()
