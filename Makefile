# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: setup run test bench build-release build-test clean

setup:
	@scripts/setup

build-release: setup
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build-release
	build/release/install/bin/quorvel-service $(ARGS)

build-test: setup
	@cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

# The command sandbox's tests need a Docker engine: scripts/with-docker-engine starts a
# private one for the run when none answers, and builds the sandbox image.
test: build-test
	scripts/with-docker-engine ctest --test-dir build/test -j $(JOBS) --output-on-failure --timeout 300

bench: setup
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@for b in build/bench/install/bench/*; do $$b; done

clean:
	rm -rf build
