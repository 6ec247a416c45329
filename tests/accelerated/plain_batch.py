"""The batched evaluation written as the plain sequence of torch, cv2 and numpy calls, in one
pass over the whole batch (no chunking). The module must give the same scores, lines and
records; the tests and the benchmark compare against this.

Returns (scores, lines, records): the printed lines and the log records (level, text) in the
order the sequence makes them.
"""
import os
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

import cv2
import numpy as np
import torch
import torch.nn.functional as F

from tests.projection import plain_sequence as plain


def evaluate_keypoints_batch_gpu(template_keypoints, frame_keypoints_list, frames,
                                 floor_markings_template, device="cuda"):
    lines, records = [], []
    if device == "cuda" and not torch.cuda.is_available():
        device = "cpu"
    batch_size = len(frames)
    if batch_size == 0:
        return [], lines, records
    h, w = frames[0].shape[:2]
    try:
        total_start = time.time()
        step_start = time.time()
        homographies, valid_indices = [], []
        for idx, (kps, _frame) in enumerate(zip(frame_keypoints_list, frames)):
            pairs = [(tk, fk) for tk, fk in zip(template_keypoints, kps)
                     if not (fk[0] == 0 and fk[1] == 0)]
            if len(pairs) < 4:
                continue
            src = np.array([p[0] for p in pairs], dtype=np.float32)
            dst = np.array([p[1] for p in pairs], dtype=np.float32)
            H, _ = cv2.findHomography(src, dst)
            corners = np.array([[template_keypoints[5], template_keypoints[29],
                                 template_keypoints[24], template_keypoints[0]]], dtype=np.float32)
            warped_corners = cv2.perspectiveTransform(corners, H)[0]
            if plain.is_bowtie(warped_corners):
                continue
            homographies.append(H)
            valid_indices.append(idx)
        if not homographies:
            return [0.0] * batch_size, lines, records
        lines.append(f"[Batch GPU] Step 1 (Homographies): {time.time() - step_start:.3f}s "
                     f"for {batch_size} candidates")

        step_start = time.time()
        n = len(homographies)
        template_tensor = torch.from_numpy(floor_markings_template).to(device).float()
        t_h, t_w = floor_markings_template.shape[:2]
        if floor_markings_template.ndim == 2:
            template_tensor = template_tensor.unsqueeze(-1)
        template_batch = template_tensor.permute(2, 0, 1).unsqueeze(0).repeat(n, 1, 1, 1)
        y_coords, x_coords = torch.meshgrid(torch.arange(h, dtype=torch.float32, device=device),
                                            torch.arange(w, dtype=torch.float32, device=device),
                                            indexing="ij")
        ones = torch.ones_like(x_coords)
        coords = torch.stack([x_coords.flatten(), y_coords.flatten(), ones.flatten()], dim=0)
        coords_expanded = coords.unsqueeze(0).expand(n, -1, -1)
        H_tensors = torch.from_numpy(np.stack(homographies)).to(device).float()
        H_inv_batch = torch.inverse(H_tensors)
        src_coords_batch = torch.bmm(H_inv_batch, coords_expanded)
        src_x_batch = (src_coords_batch[:, 0, :] / (src_coords_batch[:, 2, :] + 1e-8)).reshape(n, h, w)
        src_y_batch = (src_coords_batch[:, 1, :] / (src_coords_batch[:, 2, :] + 1e-8)).reshape(n, h, w)
        src_x_norm = 2.0 * src_x_batch / (t_w - 1) - 1.0
        src_y_norm = 2.0 * src_y_batch / (t_h - 1) - 1.0
        grid_batch = torch.stack([src_x_norm, src_y_norm], dim=-1)
        warped = F.grid_sample(template_batch, grid_batch, mode="bilinear", padding_mode="zeros",
                               align_corners=True)
        warped = warped.permute(0, 2, 3, 1)
        if template_tensor.shape[2] == 1:
            warped = warped.squeeze(-1)
        warped_batch = torch.clamp(warped, 0.0, 255.0)
        lines.append(f"[Batch GPU] Step 2 (Warp): {time.time() - step_start:.3f}s for {n} items")

        step3_start = time.time()
        scores = [0.0] * batch_size
        if warped_batch.dim() == 4:
            gray = (0.299 * warped_batch[..., 0] + 0.587 * warped_batch[..., 1]
                    + 0.114 * warped_batch[..., 2])
        else:
            gray = warped_batch
        mask_ground_batch = (gray > 10.0).float()
        mask_lines_expected_batch = (gray > 200.0).float()
        ground_cpu = mask_ground_batch.cpu().numpy().astype(np.uint8)
        lines_cpu = mask_lines_expected_batch.cpu().numpy().astype(np.uint8)
        flags = []
        for i in range(n):
            try:
                plain.masks_rules(ground_cpu[i], lines_cpu[i])
                flags.append(True)
            except Exception:
                flags.append(False)
        valid_mask_indices = [i for i, f in enumerate(flags) if f]
        if not valid_mask_indices:
            return [0.0] * batch_size, lines, records
        valid_indices = [valid_indices[i] for i in valid_mask_indices]
        sel = torch.tensor(valid_mask_indices, device=device)
        mask_ground_batch = mask_ground_batch[sel]
        mask_lines_expected_batch = mask_lines_expected_batch[sel]
        ground_cpu_batch = ground_cpu[valid_mask_indices]
        k = len(valid_indices)

        def extract_mask_worker(args):
            batch_idx, valid_idx = args
            return batch_idx, plain.lines_in_image(frames[valid_idx], ground_cpu_batch[batch_idx])

        predicted = [None] * k
        with ThreadPoolExecutor(max_workers=min(k, max(os.cpu_count(), 4))) as pool:
            futures = {pool.submit(extract_mask_worker, (i, v)): i for i, v in enumerate(valid_indices)}
            for future in as_completed(futures):
                try:
                    batch_idx, mask = future.result()
                    predicted[batch_idx] = mask
                except Exception as e:
                    records.append(("WARNING", f"Error in parallel mask extraction for batch "
                                               f"{futures[future]}: {e}"))
                    predicted[futures[future]] = np.zeros((h, w), dtype=np.uint8)
        mask_lines_predicted_batch = torch.from_numpy(np.stack(predicted)).to(device).float()
        lines.append(f"[Batch GPU] Step 3 (Mask extraction): {time.time() - step3_start:.3f}s "
                     f"for {k} items")

        step4_start = time.time()
        valid_mask = mask_lines_expected_batch > 0.5
        bbox_areas = torch.zeros(k, device=device)
        for i in range(k):
            ys, xs = torch.where(valid_mask[i])
            bbox_areas[i] = float((xs.max() - xs.min()).item() * (ys.max() - ys.min()).item())
        frame_area = float(w * h)
        bbox_valid = (bbox_areas / frame_area) >= 0.2
        keypoints_valid_mask = torch.ones(k, dtype=torch.bool, device=device)
        for i, p in enumerate(valid_indices):
            valid_kps = [(x, y) for x, y in frame_keypoints_list[p] if not (x == 0 and y == 0)]
            xs_kp = [x for x, _ in valid_kps]
            ys_kp = [y for _, y in valid_kps]
            min_x, max_x, min_y, max_y = min(xs_kp), max(xs_kp), min(ys_kp), max(ys_kp)
            if max_x < 0 or max_y < 0 or min_x >= w or min_y >= h:
                keypoints_valid_mask[i] = False
                continue
            if (max_x - min_x) > 2 * w or (max_y - min_y) > 2 * h:
                keypoints_valid_mask[i] = False
        inv_expected = 1.0 - mask_lines_expected_batch
        pixels_rest = (inv_expected * mask_lines_predicted_batch).sum(dim=(1, 2))
        total_pixels = torch.maximum(mask_lines_expected_batch, mask_lines_predicted_batch).sum(dim=(1, 2))
        pixels_rest_valid = (pixels_rest / (total_pixels + 1e-8)) < 0.9
        all_valid = bbox_valid & keypoints_valid_mask & pixels_rest_valid
        overlapping = (mask_lines_expected_batch * mask_lines_predicted_batch).sum(dim=(1, 2))
        on_lines = mask_lines_expected_batch.sum(dim=(1, 2))
        scores_batch = (overlapping / (on_lines + 1e-8)).cpu().numpy()
        for i, p in enumerate(valid_indices):
            if all_valid[i]:
                s = float(scores_batch[i])
                scores[p] = min(s, 1.0) if s > 0 else 0.0
            else:
                scores[p] = 0.0
        step4_time = time.time() - step4_start
        total_time = time.time() - total_start
        lines.append(f"[Batch GPU] Step 4 (Validations): {step4_time:.3f}s")
        lines.append(f"[Batch GPU] Total time: {total_time:.3f}s for {batch_size} candidates "
                     f"({k} valid)")
        return scores, lines, records
    except Exception as e:
        records.append(("ERROR", f"Batch GPU evaluation failed: {e}, falling back to sequential CPU"))
        scores = []
        for kps, frame in zip(frame_keypoints_list, frames):
            # The fallback calls the module function, whose arguments are checked first.
            for name, value in (("template_keypoints", template_keypoints), ("frame_keypoints", kps)):
                if type(value) is not list:
                    raise TypeError(f"Argument '{name}' has incorrect type (expected list, got "
                                    f"{type(value).__name__})")
            s, line = plain.score(template_keypoints, kps, frame, floor_markings_template)
            if line is not None:
                lines.append(line)
            scores.append(s)
        return scores, lines, records
