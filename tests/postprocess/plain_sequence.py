"""The two passes as a plain sequence of the module's per-frame task functions, one frame
after the other: what calculate_and_adjust_keypoints and fix_keypoints must equal."""
import time

import mivra


def calculate_and_adjust(results_frames, frame_width, frame_height, frames=None, offset=0):
    results = []
    for frame_index, frame_result in enumerate(results_frames):
        frame_image = frames[frame_index] if frames is not None and frame_index < len(frames) else None
        args = (frame_index, frame_result, frame_width, frame_height, frame_image, offset)
        results.append(tuple(mivra._process_single_frame_for_prediction(args)))
    results.sort(key=lambda r: r[0])
    return results


def fix(results_frames, frame_results, frame_width, frame_height, frames=None):
    n = len(results_frames)
    if n == 0:
        return []
    by_frame = {i: (score, ok) for i, score, ok in frame_results}
    calculated, pre, last = [], {}, None
    for i in range(n):
        own = mivra.convert_keypoints_to_val_format(getattr(results_frames[i], "keypoints", None) or [])
        if i in by_frame and by_frame[i][1]:
            pre[i] = by_frame[i][0]
            calculated.append(own)
            last = own
        else:
            calculated.append(last if last is not None else own)

    def image(i):
        return frames[i] if frames is not None and i < len(frames) else None

    print(f"Generating sparse keypoints for {n} frames...")
    start = time.time()
    sparse = {}
    for i in range(n):
        index, keypoints = mivra._generate_sparse_keypoints_for_frame((i, frame_width, frame_height, image(i)))
        sparse[index] = keypoints
    print(f"generate_sparse_keypoints_for_frame time: {time.time() - start} seconds")
    for i in range(n):
        sparse.setdefault(i, [(0, 0)] * 32)

    print(f"Evaluating sparse and calculated keypoints for {n} frames...")
    start = time.time()
    evaluation = {}
    for i in range(n):
        index, s, c, sk, ck = mivra._evaluate_keypoints_for_frame(
            (i, sparse[i], calculated[i], image(i), pre.get(i)))
        evaluation[index] = (s, c, sk, ck)
    print(f"evaluate_keypoints_for_frame time: {time.time() - start} seconds")

    print(f"Choosing best keypoints for {n} frames...")
    for i in range(n):
        s, c, sk, ck = evaluation[i]
        if c > s:
            final = ck
            print(f"Frame {i}: Using calculated keypoints (score: {c:.4f} > sparse: {s:.4f})")
        else:
            final = sk
            print(f"Frame {i}: Using sparse keypoints (score: {s:.4f} >= calculated: {c:.4f})")
        results_frames[i].keypoints = list(mivra.convert_keypoints_to_val_format(final))
    return list(results_frames)
