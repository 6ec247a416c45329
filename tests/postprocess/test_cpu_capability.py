import json

from tests.fixtures.process import run_python

# The whole chain on frames whose scoring runs every vector kernel (the exact template warp,
# the grey thresholds as bits, the sampled masks of the batched scorer): the records' keypoints
# afterwards, the printed lines (times blanked) and the module logger's records.
CHAIN = r"""
import contextlib, io, json, logging
import numpy as np
import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image
from tests.postprocess.conftest import VIEWS, batch, normalised

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.getMessage()])
logging.getLogger("mivra").addHandler(Keep())
batch_records, frames = batch(6, seed=4, views=VIEWS[:3])
frames[3] = np.random.default_rng(1).integers(0, 255, frames[3].shape, dtype=np.uint8)
mivra._initialize_template_variables(TEMPLATE_KEYPOINTS, draw_template_image())
out = io.StringIO()
with contextlib.redirect_stdout(out):
    mivra.run_keypoints_post_processing(batch_records, 1280, 720, frames=frames, num_workers=4)
print(json.dumps({"keypoints": [r.keypoints for r in batch_records],
                  "lines": sorted(normalised(out.getvalue())), "log": sorted(records)}))
"""


def chain(level):
    result = run_python(CHAIN, timeout=300, environ={"MIVRA_CPU_CAPABILITY": level})
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def test_the_scalar_references_give_the_results_of_the_default_run():
    # MIVRA_CPU_CAPABILITY=default runs the whole module on its scalar kernels; an unknown
    # value is ignored, with one warning however many threads ask the level.
    fastest = chain(None)
    assert chain("default") == fastest
    warning = ["WARNING", "MIVRA_CPU_CAPABILITY=avx1024 is not one of default, avx2, avx512: ignored"]
    assert warning not in fastest["log"]
    unknown = chain("avx1024")
    unknown["log"].remove(warning)
    assert unknown == fastest
