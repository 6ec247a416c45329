"""The miner part of the main job: builds Mivra on a generated model folder, prints its status
text and the objects it detects (and, after team classification, their classes) in rendered
fixture frames."""
import pathlib

import mivra
from tests.fixtures import render_frame

VIEWS = ("wide_centre_720", "left_half_720", "right_half_720")


def run(folder, views=VIEWS):
    """`folder`: a complete model folder (tests.fixtures.make_model_folder)."""
    miner = mivra.Mivra(pathlib.Path(folder))
    print("status text:")
    try:
        print(repr(miner))
    except AttributeError as e:  # a model that failed to load has no attribute to report
        print("(none: %s)" % e)
    frames = [render_frame(v).image for v in views]
    objects = miner.predict_objects(frames)
    for i, view in enumerate(views):
        boxes = objects.get(i, [])
        print(f"frame {i} ({view}): {len(boxes)} objects")
        for b in boxes:
            print(f"  cls {b.cls_id} conf {b.conf:.2f} box ({b.x1}, {b.y1}, {b.x2}, {b.y2})")
    teams = miner._team_classify(miner._detect_objects_batch(frames), frames, 0)
    for i, view in enumerate(views):
        classes = sorted(b.cls_id for b in teams.get(i, []))
        print(f"frame {i} ({view}) after team classification: classes {classes}")
    return miner, objects, teams


if __name__ == "__main__":
    import sys
    import tempfile

    from tests.fixtures import make_model_folder

    with tempfile.TemporaryDirectory() as tmp:
        run(make_model_folder(sys.argv[1] if len(sys.argv) > 1 else tmp))
