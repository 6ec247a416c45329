"""Type-checks the README's example ("Using the module") and the demo with mypy against the
module's stub beside the built extension, then the example once more outside the repository's
configuration, against torch's own types. Usage: typecheck.py [BUILD_DIR] (default: build)."""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def readme_example(readme, heading="## Using the module"):
    """The indented code block that follows `heading` (the "Using the module" one)."""
    text = open(readme).read()
    section = text.split("\n" + heading + "\n", 1)[1]
    block = re.search(r"\n\n((?:    .*\n|\n)+)", section).group(1)
    return "\n".join(line[4:] for line in block.rstrip().splitlines()) + "\n"


def run(command, cwd, env):
    print(" ".join(command[2:]), flush=True)
    return subprocess.run(command, cwd=cwd, env=env).returncode


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    example = os.path.join(build, "readme_example.py")
    with open(example, "w") as out:
        out.write(readme_example(os.path.join(ROOT, "README.md")))
    env = dict(os.environ, MYPYPATH=os.path.join(build, "python"))
    mypy = [sys.executable, "-m", "mypy"]
    failed = run(mypy + ["--config-file", os.path.join(ROOT, "mypy.ini"),
                         "--cache-dir", os.path.join(build, "mypy_cache"),
                         os.path.join(ROOT, "tools", "demo.py"), example], ROOT, env)
    # Once more as a user's own project sees the stub: from a folder without the repository's
    # configuration, with torch's own types (which the configuration above skips for time).
    # Only the missing types of Debian's cv2 are let pass; the run above already requires the
    # stub itself to be found.
    with tempfile.TemporaryDirectory() as outside:
        failed |= run(mypy + ["--cache-dir", os.path.join(build, "mypy_cache_outside"),
                              "--ignore-missing-imports", example], outside, env)
    sys.exit(failed)


if __name__ == "__main__":
    main()
