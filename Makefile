# Morvane: `make run` installs what is missing, builds the programs it starts and starts the
# program; `make test` installs what is missing, builds everything and runs every test;
# `make test-sanitize` builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# a build directory of its own and runs every test there.
BUILD_DIR ?= build
SANITIZE_BUILD_DIR ?= build-asan
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# ccache (installed by scripts/install-deps.sh) makes a second build of the same sources
# mostly cache hits: in the same build directory, and in the same build directory of another
# clone at another path (its base folder is the clone, and the debug information names the
# build folder relative to itself: see CMakeLists.txt). The two build directories (plain and
# sanitizer) differ in their flags and share nothing. Test objects whose compile line names a
# path of the build (the tests that run the programs, three that name the clone) are compiled
# anew in another clone.
CCACHE = env;CCACHE_BASEDIR=$(CURDIR);ccache
LAUNCHER = "-DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)" "-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)"
# What `make run` starts: the program, the executable of its helper processes and the overlay.
# It builds only these and what they need (no test, no benchmark).
PROGRAMS = Morvane Morvane_Helper Morvane_Overlay

.PHONY: all deps configure build build-programs run test configure-sanitize build-sanitize test-sanitize clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(LAUNCHER) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

build-programs: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAMS)

# ARGS: options for the program, e.g. make run ARGS=--console
# (exec: no shell waits in between, which Ctrl+C would end and make report as an interruption of
# the recipe; the script ends with the program's exit code.)
run: build-programs
	@MORVANE_PROGRAM=$(abspath $(BUILD_DIR))/bin/Morvane exec bash scripts/run.sh $(ARGS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

configure-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DMORVANE_SANITIZE=ON $(LAUNCHER) >/dev/null

build-sanitize: configure-sanitize
	@cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)

test-sanitize: build-sanitize
	@cd $(SANITIZE_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_BUILD_DIR)
