# Tidewick: `make run` starts the application, `make test` runs every test, `make bench` prints
# the benchmark figures. Each target first installs whatever is missing (scripts/setup).
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all setup configure build ui run test test-sanitize bench clean

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=ON >/dev/null

ui: setup
	@if [ -f ui/package.json ]; then (cd ui && npm run --silent build); fi

build: configure ui
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run-app $(BUILD)

test: build
	@bash scripts/test $(BUILD)

test-sanitize: setup ui
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@bash scripts/test build-asan

bench: build
	@bash scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) build-asan
