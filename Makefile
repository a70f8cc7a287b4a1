# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps configure build program test-only bench clean

run: program
	scripts/run-demo

test: deps build test-only

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

# Everything: the program, every test suite and the benchmarks.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what `make run` starts, so that a first run does not wait for the tests.
program: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target program

# Runs every suite against an existing build.
test-only:
	scripts/run-tests $(BUILD_DIR)

bench: build
	scripts/run-bench $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
