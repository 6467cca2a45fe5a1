# Tidewick: `make run` starts the application, `make test` runs every test, `make bench` prints
# the benchmark figures, `make screenshots` saves a picture of every page, `make fuzz` runs the fuzz
# targets. Each target first installs whatever is missing (scripts/setup).
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all setup configure build run test test-sanitize bench screenshots fuzz soak clean

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=ON >/dev/null

# The CMake build also builds the page (ui/) and turns its output into the asset table.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run-app $(BUILD)

test: build
	@bash scripts/test $(BUILD)

test-sanitize: setup
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@bash scripts/test build-asan

bench: build
	@bash scripts/bench $(BUILD)

# The libFuzzer targets (clang, own build directory build-fuzz), each for FUZZ_SECONDS seconds
# (600 unless given: FUZZ_SECONDS=60 make fuzz). Not part of `make test`.
fuzz:
	@JOBS=$(JOBS) bash scripts/fuzz

# A PNG of every page in the light and the dark theme, from the real application, into
# $(BUILD)/screenshots/.
screenshots: build
	@bash tests/usage_stats/install_ccusage.sh $(BUILD)/ccusage >/dev/null || echo "screenshots: ccusage could not be installed: the pages read a computed report"
	@bash tests/e2e/run.sh $(BUILD) tests/e2e/screenshots.test.mjs
	@echo "screenshots: $(BUILD)/screenshots/"

# The program under hook-receiver connections, CPU hogs, other web views and memory pressure for
# SOAK_MINUTES minutes (10 unless given); prints whether it survived. Not part of `make test`.
soak: build
	@bash scripts/soak $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
