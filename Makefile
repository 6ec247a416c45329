# Top-level driver. Every target does the set-up it still needs.
PY       ?= /usr/bin/python3
BUILD    ?= build
JOBS     ?= $(shell nproc)
BUILD_TYPE ?= Release
CMAKE_ARGS ?=
# Every build made here checks the fork registry's rule (CMakeLists.txt); a folder configured
# without it is configured again.
CHECK_CMAKE = -DMIVRA_CHECK_FORK_RULE=ON
CHECKED = grep -qs '^MIVRA_CHECK_FORK_RULE:BOOL=ON' $(1)/CMakeCache.txt && test -f $(1)/build.ninja
export PYTHONPATH := $(CURDIR)/$(BUILD)/python
export PYTHONDONTWRITEBYTECODE := 1

# Sanitizer builds live in folders of their own, built at -O1 (the usual sanitizer level; the
# arithmetic is the same without contraction or fast-math) with only what their runs need.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
            -DPython3_EXECUTABLE=$(PY) $(CHECK_CMAKE) $(CMAKE_ARGS)
# The host interpreter is not instrumented: the sanitizer runtime (and the C++ library it
# wraps) must be loaded first. Subprocesses of the tests inherit this environment. A request
# for more memory than the machine has fails as it does without the sanitizer (libtorch
# raises its out-of-memory error) instead of aborting the process.
ASAN_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
           ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
           MIVRA_FORK_RULE=strict \
           MIVRA_BUILD_PYTHON=$(CURDIR)/$(ASAN_BUILD)/python PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/python
# The host tests under the sanitizer: the folders of the bindings that convert host input
# (tests/host holds the hostile-input reproducers of every fault class). Left out for time:
# adjust, postprocess, network and accelerated, whose tests push whole frames and batches
# through the chain (under the sanitizer on 2 cores adjust alone takes 9 minutes); every host
# function of theirs is a row of the fuzz run, which runs on this same build. Of the network's,
# the child forked during a pass runs (the pass memory's fork handlers free blocks in the child).
# Of the miner's, the threads of one object (whole batches from two threads and a forked child;
# the object lock's core test runs under the thread sanitizer) and the exits while calls run
# (a dozen interpreters, each through whole batches). `make sanitize
# ASAN_HOST_TESTS=tests ASAN_HOST_IGNORE=` runs them all.
ASAN_HOST_TESTS ?= tests/host tests/records tests/projection tests/sparse tests/completion \
                   tests/team tests/miner tests/candidates tests/standins tests/surface tests/fuzz \
                   tests/network/test_pass_memory.py::test_a_child_forked_during_a_pass_starts_on_the_default_allocator
# Forks while another thread allocates are left out: this toolchain's sanitizer allocator takes
# no lock around a fork, so such a child can wait for good on a size class held at the fork.
ASAN_HOST_IGNORE ?= --ignore=tests/miner/test_threads.py --ignore=tests/miner/test_exit.py \
                    --deselect=tests/miner/test_forked_children.py::test_forks_while_another_thread_is_inside_a_call_with_the_count_set
FUZZ_SEED ?= 1
FUZZ_SECONDS ?= 120

.PHONY: setup configure build python test test-core test-host demo bench clean sanitize-build \
        sanitize tsan fuzz fuzz-long

setup:
	bash scripts/setup.sh

configure: setup
	@$(call CHECKED,$(BUILD)) || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPython3_EXECUTABLE=$(PY) $(CHECK_CMAKE) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-core: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-host: build
	$(PY) -m pytest -q tests

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(PY) -m pytest -q tests

# The demo needs only the Python folder (the extension, its stub and the stand-ins); the tests
# and benchmarks are built by `make build` and `make test`.
python: configure
	cmake --build $(BUILD) -j $(JOBS) --target mivra_python

demo: python
	$(PY) tools/demo.py

# mypy on the README's example and the demo, against the stub beside the built extension; the
# example once more as a user's own project checks it (no mypy.ini, torch's own types).
.PHONY: typecheck
typecheck: python
	$(PY) tools/typecheck.py $(BUILD)

bench: build
	$(PY) bench/run_all.py

# AddressSanitizer + UndefinedBehaviorSanitizer: the torch-free core tests and the host tests
# of the bindings that read host input.
sanitize-build: setup
	@$(call CHECKED,$(ASAN_BUILD)) || cmake -S . -B $(ASAN_BUILD) $(SAN_CMAKE) -DMIVRA_SANITIZE=address
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target mivra_torch_free_tests mivra _mivra_host_test mivra_platform

sanitize: sanitize-build
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target check_torch_free
	$(ASAN_ENV) $(PY) -m pytest -q $(ASAN_HOST_TESTS) $(ASAN_HOST_IGNORE)

# ThreadSanitizer: the core tests of code that runs threads.
tsan: setup
	@$(call CHECKED,$(TSAN_BUILD)) || cmake -S . -B $(TSAN_BUILD) $(SAN_CMAKE) -DMIVRA_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target check_threads

# The fuzz harness on the sanitizer build: a bounded run with a fixed seed, or a long one.
fuzz: sanitize-build
	$(ASAN_ENV) $(PY) -m tests.fuzz.fuzz --seed $(FUZZ_SEED) --seconds $(FUZZ_SECONDS)

fuzz-long: FUZZ_SECONDS = 1800
fuzz-long: fuzz

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
