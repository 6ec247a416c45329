"""Construction on broken folders: every guarded load reports and construction goes on."""
import pathlib

import pytest

import mivra

ALWAYS = {"last_score": 0, "last_valid_keypoints": None, "team_classifier_fitted": False,
          "player_crops_for_fit": [], "kp_threshold": 0.1, "pitch_batch_size": 8,
          "health": "healthy"}
PREFIXES = ["Failed to load BBox model: ", "Failed to load Team Classifier: ",
            "Failed to load keypoints YOLO model: ", "Failed to load keypoints model: ",
            "Failed to load template: "]


def test_missing_folder(tmp_path, capsys):
    folder = tmp_path / "absent"
    m = mivra.Mivra(folder)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"Path to HF repo:  {folder}"
    assert [l[:len(p)] for l, p in zip(lines[1:6], PREFIXES)] == PREFIXES
    assert lines[4] == ("Failed to load keypoints model: FileNotFoundError: [Errno 2] No such file "
                        f"or directory: '{folder / 'hrnetv2_w48.yaml'}'")
    assert lines[5] == ("Failed to load template: ValueError: Could not load template image from "
                        f"{folder / 'football_pitch_template.png'}")
    assert lines[6:] == ["\u2705 Keypoints Model Loaded"]
    assert vars(m) == ALWAYS
    assert not hasattr(m, "bbox_model") and not hasattr(m, "template_image")


@pytest.mark.parametrize("folder", [b"models", 3, None])
def test_folder_that_names_no_path(capsys, folder):
    # Not a str nor a PathLike: taken as it is, every join fails, construction runs to its end.
    m = mivra.Mivra(path_hf_repo=folder)
    lines = capsys.readouterr().out.splitlines()
    join_error = ("TypeError: unsupported operand type(s) for /: '%s' and 'str'"
                  % type(folder).__name__)
    assert lines == ([f"Path to HF repo:  {folder}"] + [p + join_error for p in PREFIXES]
                     + ["\u2705 Keypoints Model Loaded"])
    assert vars(m) == ALWAYS


class BytesName:
    def __fspath__(self):
        return b"models"


def test_folder_whose_name_is_no_text(capsys):
    m = mivra.Mivra(BytesName())
    out = capsys.readouterr().out
    assert out.startswith("\u274c Exception type: TypeError\n")
    assert list(vars(m)) == ["health"]
    assert m.health.startswith("\u274c Miner initialization failed: TypeError: ")
    assert "bytes" in m.health


def test_outer_guard(tmp_path, monkeypatch, capsys):
    def probe():
        raise RuntimeError("probe failed")
    monkeypatch.setattr(mivra.torch.cuda, "is_available", probe)
    m = mivra.Mivra(tmp_path)
    out = capsys.readouterr().out
    health = "\u274c Miner initialization failed: RuntimeError: probe failed"
    assert vars(m) == {"health": health}
    assert repr(m) == health
    lines = out.split("\n")
    assert lines[:4] == [f"Path to HF repo:  {tmp_path}", "\u274c Exception type: RuntimeError",
                         "\u274c Exception message: probe failed", "\u274c Full traceback:"]
    assert "RuntimeError: probe failed" in out
    assert out.endswith("RuntimeError: probe failed\n\n" + health + "\n")


def test_interrupts_pass_through(tmp_path, monkeypatch):
    def probe():
        raise KeyboardInterrupt
    monkeypatch.setattr(mivra.torch.cuda, "is_available", probe)
    with pytest.raises(KeyboardInterrupt):
        mivra.Mivra(tmp_path)


def test_argument_count():
    with pytest.raises(TypeError, match=r"Mivra.__init__\(\) missing 1 required positional argument: 'path_hf_repo'"):
        mivra.Mivra()
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        mivra.Mivra(pathlib.Path("."), 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'folder'"):
        mivra.Mivra(folder=".")


def test_class_attributes():
    assert (mivra.Mivra.MIN_SAMPLES_FOR_FIT, mivra.Mivra.MAX_SAMPLES_FOR_FIT) == (16, 1000)
    assert mivra.Mivra.CORNER_INDICES == (0, 5, 24, 29)
