"""The fuzz harness's own rules: a hostile entry strikes without re-entering itself, and a
call is a hang when it spins or stalls, not when it is merely slow on a loaded machine."""
import subprocess
import sys
import time

import pytest

from tests.fuzz import fuzz, table


def test_hostile_entry_beside_an_array_strikes_once():
    # Removing itself with `in` compared the entries; numpy's comparison asked the entry for
    # its length, which struck again, without end. Run apart: the fault was a hang.
    code = """
import numpy as np
from tests.fuzz.values import Evil
for mode in ("clear-remove", "raise-remove"):
    evil = Evil(mode)
    entries = [np.array([1.0, 2.0], np.float32), evil, (3, 4)]
    evil.victim = entries
    try:
        float(evil)
    except RuntimeError:
        pass
    assert len(entries) == 2 and all(e is not evil for e in entries), entries
print("done")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, cwd=fuzz.ROOT)
    assert result.stdout.strip() == "done", result.stderr[-2000:]


@pytest.mark.parametrize("code, hangs", [
    ("while True: pass", True),                    # spins: its CPU time passes the limit
    ("import time; time.sleep(60)", True),         # stalls: no CPU over a whole window
    ("import time\nwhile True:\n    t = time.process_time()\n"
     "    while time.process_time() - t < 0.05: pass\n    time.sleep(0.05)", False),
])
def test_call_clock(code, hangs):
    # A stall window of 1 s and a CPU limit of 2 s. The child is judged by its own CPU time, so
    # that a loaded machine only makes the test longer: it is watched until the clock calls it
    # hung, or, for the half-busy child (slow but working, as on a loaded machine), until it has
    # used 1.5 CPU seconds without being called hung; 120 s of wall time bound both.
    child = subprocess.Popen([sys.executable, "-c", code])
    try:
        clock = fuzz.CallClock(child.pid, "any", hang_seconds=1.0)
        clock.cpu_limit = 2.0
        deadline = time.monotonic() + 120.0
        hung = False
        while not hung and time.monotonic() < deadline:
            time.sleep(0.1)
            hung = clock.hung()
            if not hangs and fuzz.cpu_seconds(child.pid) - clock.start_cpu >= 1.5:
                break
        assert hung == hangs
    finally:
        child.kill()
        child.wait()


def test_allowances_name_rows_of_the_table():
    names = {row[0] for row in table.TARGETS}
    assert set(table.HANG_ALLOWANCE) <= names
