# Tidewick: `make run` starts the application, `make install` puts it into PREFIX (default
# ~/.local) with its desktop entry and icons, `make test` runs every test, `make bench` prints the
# benchmark figures, `make screenshots` saves a picture of every page, `make fuzz` runs the fuzz
# targets. Each target first installs whatever it is missing (scripts/setup): `make run` and
# `make install` only what building and running the program needs, the others also what the
# tests need.
BUILD ?= build
JOBS  ?= $(shell nproc)

# PREFIX (default ~/.local) and DESTDIR (default none) reach the install and uninstall commands
# through the environment as the text given (`make install PREFIX="/home/me/my apps"`): spaces,
# quotes, $ and % pass unchanged, and no make function splits them into words. Their values are
# taken unexpanded, so a $ in them stays a $.
ifneq ($(filter command% environment%,$(origin PREFIX)),)
  export TW_PREFIX := $(value PREFIX)
else
  export TW_PREFIX := $(value HOME)/.local
endif
export TW_DESTDIR := $(value DESTDIR)

CMAKE_CONFIGURE = cmake -S . -B "$(BUILD)" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Lines that say which step is running, so a first build does not look hung.
step = @printf '\033[1m==> %s\033[0m\n'

.PHONY: all setup setup-run configure configure-app app build run install uninstall test \
        test-sanitize bench screenshots fuzz soak clean

all: build

# ---- the program alone: its packages, the program and its page ----

setup-run:
	$(step) "Set-up: packages for building and running Tidewick"
	@bash scripts/setup run

# A new build directory gets the program alone without -Werror; one that `make test` configured
# keeps its settings (its tests stay configured and nothing is rebuilt for a changed flag).
configure-app: setup-run
	$(step) "Configuring the build in $(BUILD)/"
	@if [ -f "$(BUILD)/CMakeCache.txt" ]; then cmake -S . -B "$(BUILD)" >/dev/null; \
	 else $(CMAKE_CONFIGURE) -DTW_WERROR=OFF -DTW_BUILD_TESTS=OFF >/dev/null; fi

app: configure-app
	$(step) "Building the page and the program (tidewick)"
	@cmake --build "$(BUILD)" -j $(JOBS) --target tidewick

run: app
	$(step) "Starting Tidewick"
	@bash scripts/run-app "$(BUILD)"

# The prefix is made absolute against the current directory (without following links), as it is
# written into the desktop entry; DESTDIR likewise, so that install and uninstall agree on it.
install_dirs = \
	if [ -z "$$TW_PREFIX" ]; then echo "$@: PREFIX is empty: name the folder to install into" >&2; exit 1; fi; \
	prefix=$$(realpath -m -s -- "$$TW_PREFIX") || { echo "$@: PREFIX '$$TW_PREFIX' cannot be made absolute" >&2; exit 1; }; \
	destdir=; if [ -n "$$TW_DESTDIR" ]; then \
	  destdir=$$(realpath -m -s -- "$$TW_DESTDIR") || { echo "$@: DESTDIR '$$TW_DESTDIR' cannot be made absolute" >&2; exit 1; }; fi

install: app
	@$(install_dirs); \
	 printf '\033[1m==> %s\033[0m\n' "Installing into $$destdir$$prefix"; \
	 DESTDIR="$$destdir" cmake --install "$(BUILD)" --prefix "$$prefix"

# Removes exactly the files `make install` puts there (the list is in $(BUILD)/install/).
uninstall:
	@if [ ! -f "$(BUILD)/uninstall.cmake" ]; then \
	  echo "uninstall: $(BUILD)/uninstall.cmake is missing: configure the build first (make app)" >&2; exit 1; fi
	@$(install_dirs); \
	 DESTDIR="$$destdir" cmake -DPREFIX="$$prefix" -P "$(BUILD)/uninstall.cmake"

# ---- everything: tests and benchmarks too, warnings are errors ----

setup:
	$(step) "Set-up: packages for building, running and testing Tidewick"
	@bash scripts/setup test

configure: setup
	$(step) "Configuring the build in $(BUILD)/ (program, tests and benchmarks)"
	@$(CMAKE_CONFIGURE) -DTW_WERROR=ON -DTW_BUILD_TESTS=ON >/dev/null

# The CMake build also builds the page (ui/) and turns its output into the asset table.
build: configure
	$(step) "Building the page, the program, the tests and the benchmarks"
	@cmake --build "$(BUILD)" -j $(JOBS)

test: build
	$(step) "Running every test"
	@bash scripts/test "$(BUILD)"

test-sanitize: setup
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@bash scripts/test build-asan

bench: build
	@bash scripts/bench "$(BUILD)"

# The libFuzzer targets (clang, own build directory build-fuzz), each for FUZZ_SECONDS seconds
# (600 unless given: FUZZ_SECONDS=60 make fuzz). Not part of `make test`.
fuzz:
	@JOBS=$(JOBS) bash scripts/fuzz

# A PNG of every page in the light and the dark theme, from the real application, into
# $(BUILD)/screenshots/.
screenshots: build
	@bash tests/usage_stats/install_ccusage.sh "$(BUILD)/ccusage" >/dev/null || echo "screenshots: ccusage could not be installed: the pages read a computed report"
	@bash tests/e2e/run.sh "$(BUILD)" tests/e2e/screenshots.test.mjs
	@echo "screenshots: $(BUILD)/screenshots/"

# The program under hook-receiver connections, CPU hogs, other web views and memory pressure for
# SOAK_MINUTES minutes (10 unless given); prints whether it survived. Not part of `make test`.
soak: build
	@bash scripts/soak "$(BUILD)"

clean:
	rm -rf "$(BUILD)" build-asan build-fuzz
