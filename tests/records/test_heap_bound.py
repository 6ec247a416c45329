"""Loading the module bounds the C library's heaps (arenas) to the process's cores: a host whose
threads come and go otherwise spreads over up to eight heaps a core, each keeping what its
threads last freed at its top. A limit the host set itself stays."""
import os

import pytest

from tests.fixtures.process import run_python

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# Many threads alive at once, each allocating from the C library (blocks past the interpreter's
# own small-object allocator); then the C library's own count of its heaps.
COUNT_HEAPS = """
    import os, threading
    {imports}
    from tests.fixtures.process import c_library_heaps
    cores = len(os.sched_getaffinity(0))
    barrier = threading.Barrier(4 * cores)
    def allocate():
        block = bytearray(1 << 16)
        barrier.wait()
    threads = [threading.Thread(target=allocate) for _ in range(4 * cores)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(c_library_heaps(), cores)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator stands in for the C library's")
@pytest.mark.parametrize("imports, environ, bounded", [
    ("import mivra", {}, True),
    ("import torch, cv2; import mivra", {}, True),  # the host's own imports first
    ("import mivra", {"MALLOC_ARENA_MAX": "64"}, False),  # the host's own limit stays
    ("import mivra", {"GLIBC_TUNABLES": "glibc.malloc.arena_max=64"}, False),
    ("import torch, cv2", {}, False),  # without the module: the C library's default
])
def test_the_c_librarys_heaps_stay_within_the_cores(imports, environ, bounded):
    proc = run_python(COUNT_HEAPS.format(imports=imports), environ=dict(environ))
    assert proc.returncode == 0, proc.stderr[-3000:]
    heaps, cores = map(int, proc.stdout.split())
    if bounded:
        assert heaps <= max(2, cores)
    else:
        assert heaps > max(2, cores)
