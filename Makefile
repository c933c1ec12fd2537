# make run   - install what is missing, build, start the app and the stand-in of its remote services
# make test  - install what is missing, build with sanitizers, run every test
# make bench - Release build of bench/, run each benchmark
# make fuzz  - clang build of fuzz/, run each fuzzer FUZZ_SECONDS (60), FUZZ_JOBS at a time (1)
.PHONY: run test bench fuzz deps build build-run clean

# two jobs more than the cores, as ninja itself would run: a compile waiting on the disk leaves its core to
# another, and on a machine busy with other work the build keeps a fair share of it
JOBS ?= $(shell echo $$(( $$(nproc) + 2 )))
CMAKE_GEN := -G Ninja

deps:
	@scripts/install-deps

# the configure step shows its progress ("-- …" lines); the build its [done/all] count; the benchmarks are
# left to `make bench`, whose Release build is the one they measure
build: deps
	@echo "make: configuring build/ (cmake)"
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZDV_SANITIZE=ON -DZDV_BENCH=OFF
	@cmake --build build -j $(JOBS)

build-run: deps
	@echo "make: configuring build-run/ (cmake)"
	@cmake -S . -B build-run $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZDV_TESTS=OFF -DZDV_BENCH=OFF
	@cmake --build build-run -j $(JOBS) --target zandorvine standin

# the app beside the loopback stand-in of its remote services (scripts/run-app)
run: build-run
	@scripts/run-app build-run/zandorvine build-run/standin

test: build
	@scripts/run-tests

bench: deps
	@cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZDV_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@scripts/run-bench build-bench

fuzz: deps
	@scripts/fuzz run

clean:
	rm -rf build build-run build-bench build-fuzz
