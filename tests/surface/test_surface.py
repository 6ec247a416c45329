"""The user's surface of the module: signatures for every function and method (the help texts
given unchanged, a one-line summary on each one given none, the underscore names' included), the type stub in agreement
with the module and used by mypy, and an installed copy that imports on its own."""
import ast
import inspect
import json
import os
import re
import subprocess
import sys
import types

import pytest

import mivra
from tests.conftest import BUILD_PYTHON, ROOT

HERE = os.path.dirname(os.path.abspath(__file__))
# __doc__ of every function and method as the definitions give it (None: no text given).
DOCS = json.load(open(os.path.join(HERE, "docs_before_signatures.json")))
STUB = os.path.join(ROOT, "src", "pymivra", "mivra.pyi")
REQUIRED = "<required>"


def resolve(name):
    obj = mivra
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


def module_callables():
    """Every function the module defines, and every method of the classes it defines."""
    names = set()
    for name, obj in vars(mivra).items():
        if isinstance(obj, type) and obj.__module__ == "mivra":
            for method, value in vars(obj).items():
                if isinstance(value, (types.BuiltinFunctionType, types.FunctionType)) or \
                        type(value).__name__ == "instancemethod":
                    names.add(f"{name}.{method}")
        elif callable(obj) and not isinstance(obj, type) and \
                getattr(obj, "__module__", None) == "mivra":
            names.add(name)
    return names


# Callables that keep no help text: run_inference has none by definition; the network
# classes' methods get theirs with the classes.
WITHOUT_SUMMARY = {"run_inference"}
NETWORK_CLASSES = ("BasicBlock.", "Bottleneck.", "HighResolutionModule.", "HighResolutionNet.")


def test_every_function_and_method_has_a_signature_and_its_own_help_text():
    assert module_callables() == set(DOCS)
    summarised = []
    for name, doc in DOCS.items():
        obj = resolve(name)
        assert isinstance(inspect.signature(obj), inspect.Signature), name
        if doc is None and name not in WITHOUT_SUMMARY and not name.startswith(NETWORK_CLASSES):
            # One line of help where the definition gives none.
            assert obj.__doc__ and "\n" not in obj.__doc__ and obj.__doc__.endswith("."), name
            summarised.append(name)
        else:
            assert obj.__doc__ == doc, name
    assert {"Mivra.predict_batch", "evaluate_keypoints_for_frame", "_initialize_template_variables",
            "Mivra._team_classify"} <= set(summarised)


# Names that have no help text of their own in the module; the stub gives editors a line.
STUB_ONLY_HELP = {"", "Mivra", "OskFrameResult", "BoundingBox", "run_inference"}


def stub_docs():
    """The help texts the stub gives, by name ("" for the module's own)."""
    tree = ast.parse(open(STUB).read())
    docs = {"": ast.get_docstring(tree, clean=False)}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            docs[node.name] = ast.get_docstring(node, clean=False)
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    docs[f"{node.name}.{item.name}"] = ast.get_docstring(item, clean=False)
    return {name: doc for name, doc in docs.items() if doc is not None}


def test_the_stubs_help_lines_are_the_modules_own_or_stand_where_it_has_none():
    docs = stub_docs()
    assert STUB_ONLY_HELP <= set(docs)
    for name, doc in docs.items():
        obj = resolve(name) if name else mivra
        if name in STUB_ONLY_HELP:
            assert obj.__doc__ is None, name
            assert "\n" not in doc and doc.endswith("."), name
        else:
            assert obj.__doc__ == doc, name


def stub_signatures():
    tree = ast.parse(open(STUB).read())
    out = {}

    def params(fn):
        args = fn.args
        defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
        out_params = [(a.arg, REQUIRED if d is None else ast.literal_eval(d))
                      for a, d in zip(args.args, defaults)]
        if args.kwarg:
            out_params.append(("**" + args.kwarg.arg, REQUIRED))
        return out_params

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = params(node)
        elif isinstance(node, ast.ClassDef) and hasattr(mivra, node.name):  # not a stub-only type
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    out[f"{node.name}.{item.name}"] = params(item)
    return out


def module_params(obj):
    out = []
    for p in inspect.signature(obj).parameters.values():
        if p.kind is p.VAR_KEYWORD:
            out.append(("**" + p.name, REQUIRED))
        else:
            out.append((p.name, REQUIRED if p.default is p.empty else p.default))
    return out


def test_stub_states_the_module_signatures():
    stub = stub_signatures()
    assert set(stub) == set(DOCS)
    for name in DOCS:
        assert stub[name] == module_params(resolve(name)), name


@pytest.mark.parametrize("name", sorted(DOCS))
def test_signature_names_the_parameters_the_function_binds(name):
    # Called without arguments, a binder names the required parameters it misses (or counts
    # them, in the other wording); the signature must require the same ones.
    required = [n for n, d in module_params(resolve(name))
                if d is REQUIRED and not n.startswith("*")]
    if not required:
        pytest.skip("no required parameter: a call would run the function")
    with pytest.raises(TypeError) as err:
        resolve(name)()
    text = str(err.value)
    missing = re.search(r"missing \d+ required positional arguments?: (.*)$", text)
    counted = re.search(r"takes (?:exactly|at least) (\d+) positional arguments? \(0 given\)", text)
    if missing:
        assert re.findall(r"'(\w+)'", missing.group(1)) == required, text
    elif counted:
        assert int(counted.group(1)) == len(required), text
    else:
        pytest.skip("bound by its C++ parameters: " + text.splitlines()[0])


# Each line marked "error" must fail against the stub, every other line pass: the stub is read,
# and its types are those of the module's parameters and results.
TYPED_CALLS = """
import pathlib
from typing import List, Tuple
import numpy
import mivra
miner = mivra.Mivra(pathlib.Path("models"))
frames = [numpy.zeros((720, 1280, 3), numpy.uint8)]
results: List[mivra.OskFrameResult] = miner.predict_batch(frames, 0, 32)
keypoints: List[Tuple[int, int]] = results[0].keypoints
score: float = mivra.evaluate_keypoints_for_frame(mivra.TEMPLATE_KEYPOINTS, keypoints, frames[0], frames[0])
would_fail, message = mivra.check_keypoints_would_cause_invalid_mask(1, keypoints)
would_fail, message, warped = mivra.check_keypoints_would_cause_invalid_mask(1, keypoints, frames[0], True)
success, best_score, best, metadata = mivra.evaluate_keypoints_candidates_parallel(1, [keypoints], [("original",)], frames[0])
miner.predict_batch(frames)  # error
miner.predict_batch(tuple(frames), 0, 32)  # error
mivra.evaluate_keypoints_for_frame(None, keypoints, frames[0], frames[0])  # error
edges: str = mivra.near_edges(1, 2, 3, 4)  # error
mivra.Mivra("models")
mivra.Mivra(b"models")  # error
"""


def test_mypy_checks_calls_against_the_stub(tmp_path):
    source = tmp_path / "calls.py"
    source.write_text(TYPED_CALLS)
    env = dict(os.environ, MYPYPATH=os.path.dirname(STUB))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", os.path.join(ROOT, "mypy.ini"),
         "--cache-dir", os.path.join(os.path.dirname(BUILD_PYTHON), "mypy_cache"),
         "--no-error-summary", str(source)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    failing = {int(m.group(1)) for m in re.finditer(r"calls\.py:(\d+): error", proc.stdout)}
    expected = {i + 1 for i, line in enumerate(TYPED_CALLS.split("\n")) if line.endswith("# error")}
    assert failing == expected, proc.stdout + proc.stderr


def test_installed_module_imports_in_a_fresh_interpreter(tmp_path):
    build = os.path.dirname(BUILD_PYTHON)
    subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    assert (tmp_path / "mivra.pyi").exists()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(tmp_path)
    proc = subprocess.run(
        [sys.executable, "-c", "import mivra, inspect; print(mivra.__file__); "
                               "print(inspect.signature(mivra.near_edges))"],
        cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        str(tmp_path / os.path.basename(mivra.__file__)), "(x, y, W, H, t=50)"]
