# Top-level driver. Every target does the set-up it still needs.
PY       ?= /usr/bin/python3
BUILD    ?= build
JOBS     ?= $(shell nproc)
BUILD_TYPE ?= Release
CMAKE_ARGS ?=
export PYTHONPATH := $(CURDIR)/$(BUILD)/python
export PYTHONDONTWRITEBYTECODE := 1

.PHONY: setup configure build test test-core test-host demo bench clean

setup:
	bash scripts/setup.sh

configure: setup
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPython3_EXECUTABLE=$(PY) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-core: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-host: build
	$(PY) -m pytest -q tests

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(PY) -m pytest -q tests

demo: build
	$(PY) tools/demo.py

bench: build
	$(PY) bench/run_all.py

clean:
	rm -rf $(BUILD)
