"""The tensor warp and its single-frame score written as the plain sequence of torch, cv2 and
numpy calls (the whole output at once). The module must give the same images, scores and
records; the tests and the benchmark compare against this."""
import cv2
import numpy as np
import torch
import torch.nn.functional as F

from tests.projection import plain_sequence as plain


def warp(image, homography_matrix, output_width, output_height, device="cpu"):
    image_tensor = torch.from_numpy(image).to(device).float()
    H = torch.from_numpy(homography_matrix).to(device).float()
    h, w = image.shape[:2]
    if image.ndim == 2:
        image_tensor = image_tensor.unsqueeze(-1)
        channels = 1
    else:
        channels = image.shape[2]
    y_coords, x_coords = torch.meshgrid(
        torch.arange(output_height, dtype=torch.float32, device=device),
        torch.arange(output_width, dtype=torch.float32, device=device), indexing="ij")
    ones = torch.ones_like(x_coords)
    coords = torch.stack([x_coords.flatten(), y_coords.flatten(), ones.flatten()], dim=0)
    H_inv = torch.inverse(H)
    src = torch.matmul(H_inv, coords)
    src_x = (src[0] / (src[2] + 1e-8)).reshape(output_height, output_width)
    src_y = (src[1] / (src[2] + 1e-8)).reshape(output_height, output_width)
    src_x_norm = 2.0 * src_x / (w - 1) - 1.0
    src_y_norm = 2.0 * src_y / (h - 1) - 1.0
    grid = torch.stack([src_x_norm, src_y_norm], dim=-1).unsqueeze(0)
    image_batch = image_tensor.permute(2, 0, 1).unsqueeze(0)
    warped = F.grid_sample(image_batch, grid, mode="bilinear", padding_mode="zeros",
                           align_corners=True)
    warped = warped.squeeze(0).permute(1, 2, 0)
    if channels == 1:
        warped = warped.squeeze(-1)
    return warped.cpu().numpy().clip(0, 255).astype(np.uint8)


def score(template_keypoints, frame_keypoints, frame, floor_markings_template, device="cpu"):
    """(score, records): records are (level, text); a fallback's score is the module's
    single-frame score, which the caller compares as it is."""
    import mivra
    try:
        pairs = [(t, f) for t, f in zip(template_keypoints, frame_keypoints)
                 if not (f[0] == 0 and f[1] == 0)]
        if len(pairs) < 4:
            return 0.0, []
        src = np.array([p[0] for p in pairs], dtype=np.float32)
        dst = np.array([p[1] for p in pairs], dtype=np.float32)
        H, _ = cv2.findHomography(src, dst)
        corners = np.array([[template_keypoints[i] for i in (5, 29, 24, 0)]], dtype=np.float32)
        if plain.is_bowtie(cv2.perspectiveTransform(corners, H)[0]):
            return 0.0, []
        h, w = frame.shape[:2]
        warped = warp(floor_markings_template, H, w, h, device=device)
        ground, lines = plain.masks(warped)
        predicted = plain.lines_in_image(frame, ground)
        overlapping = cv2.bitwise_and(lines, predicted).sum()
        return min(1.0, max(0.0, overlapping / (lines.sum() + 1e-8))), []
    except (plain.PlainInvalidMask, ValueError) as e:
        return 0.0, [("DEBUG", f"Keypoint evaluation failed: {e}")]
    except Exception as e:
        records = [("ERROR", f"GPU evaluation failed: {e}, falling back to CPU")]
        return mivra.evaluate_keypoints_for_frame(template_keypoints, frame_keypoints, frame,
                                                  floor_markings_template), records
